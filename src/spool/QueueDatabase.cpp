#include "QueueDatabase.h"

#include <QJsonDocument>

#include <libpq-fe.h>

namespace {

constexpr int SchemaVersion = 1;

// Version 1. The job's bytes as they came (a job file need not be UTF-8);
// the report as the agent wrote it.
const char* const Tables = R"(
CREATE TABLE IF NOT EXISTS kolbrex_schema (version integer NOT NULL);
CREATE TABLE IF NOT EXISTS kolbrex_jobs (
    id        integer GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    name      text NOT NULL,
    job       bytea NOT NULL,
    state     text NOT NULL DEFAULT 'queued' CHECK (state IN ('queued', 'running', 'done', 'failed')),
    host      text,
    runner    integer,
    tries     integer NOT NULL DEFAULT 0,
    reason    text,
    report    jsonb,
    submitted timestamptz NOT NULL DEFAULT now(),
    started   timestamptz,
    ended     timestamptz
);
CREATE INDEX IF NOT EXISTS kolbrex_jobs_open ON kolbrex_jobs (id) WHERE state IN ('queued', 'running');
)";

QByteArray Number(qint64 Value)
{
    return QByteArray::number(Value);
}

// The ids as a PostgreSQL array literal.
QByteArray IdArray(const QList<qint64>& Ids)
{
    QByteArray text = "{";
    for (const qint64 id : Ids)
        text += (text.size() > 1 ? "," : "") + Number(id);
    return text + '}';
}

QString Text(const PGresult* Result, int Row, int Column)
{
    return QString::fromUtf8(PQgetvalue(Result, Row, Column));
}

} // namespace

void TQueueDatabase::TResultFree::operator()(PGresult* Result) const
{
    PQclear(Result);
}

TQueueDatabase::TQueueDatabase() = default;

TQueueDatabase::~TQueueDatabase()
{
    if (conn_)
        PQfinish(conn_);
}

bool TQueueDatabase::Open(const QByteArray& Url)
{
    using namespace QueueTiming;
    const QByteArray idle = Number(ClientKeepaliveIdleS), interval = Number(ClientKeepaliveIntervalS),
                     count = Number(ClientKeepaliveCount), timeout = Number(ClientTimeoutMs);
    // Ours first: the URL's own settings win over them.
    const char* const keywords[] = {"keepalives", "keepalives_idle", "keepalives_interval", "keepalives_count",
                                    "tcp_user_timeout", "connect_timeout", "application_name", "dbname", nullptr};
    const char* const values[] = {"1", idle.constData(), interval.constData(), count.constData(), timeout.constData(),
                                  "10", "kolbrex-spool", Url.constData(), nullptr};
    conn_ = PQconnectdbParams(keywords, values, 1);
    if (PQstatus(conn_) != CONNECTION_OK) {
        error_ = QString::fromUtf8(PQerrorMessage(conn_)).simplified();
        return false;
    }
    // The server's side of the same watch (on a local socket it does
    // nothing), and no notice of the tables being there already.
    const QByteArray watch = "SET client_min_messages = warning; SET tcp_keepalives_idle = " + Number(ServerKeepaliveIdleS)
        + "; SET tcp_keepalives_interval = " + Number(ServerKeepaliveIntervalS)
        + "; SET tcp_keepalives_count = " + Number(ServerKeepaliveCount)
        + "; SET tcp_user_timeout = " + Number(ServerTimeoutMs) + ';';
    return Exec(watch.constData()) && PrepareTables();
}

bool TQueueDatabase::Lost() const
{
    return !conn_ || PQstatus(conn_) != CONNECTION_OK;
}

std::optional<TQueueDatabase::TResult> TQueueDatabase::Exec(const char* Sql, const std::vector<TParam>& Params)
{
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (const TParam& param : Params) {
        values.push_back(param.Null ? nullptr : param.Value.constData());
        lengths.push_back(int(param.Value.size()));
        formats.push_back(param.Binary ? 1 : 0);
    }
    TResult result(Params.empty() ? PQexec(conn_, Sql)
                                  : PQexecParams(conn_, Sql, int(Params.size()), nullptr, values.data(),
                                                 lengths.data(), formats.data(), 0));
    const ExecStatusType status = PQresultStatus(result.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
        error_ = QString::fromUtf8(PQerrorMessage(conn_)).simplified();
        return std::nullopt;
    }
    return result;
}

bool TQueueDatabase::PrepareTables()
{
    // One runner at a time makes them: CREATE ... IF NOT EXISTS alone races.
    const QByteArray lock = "SELECT pg_advisory_xact_lock(" + Number(QueueLockClass) + ", 0)";
    if (!Exec("BEGIN") || !Exec(lock.constData()) || !Exec(Tables)) {
        Exec("ROLLBACK");
        return false;
    }
    const auto version = Exec("SELECT max(version) FROM kolbrex_schema");
    if (!version) {
        Exec("ROLLBACK");
        return false;
    }
    if (PQgetisnull(version->get(), 0, 0)) {
        if (!Exec("INSERT INTO kolbrex_schema (version) VALUES ($1)", {{Number(SchemaVersion)}})) {
            Exec("ROLLBACK");
            return false;
        }
    } else if (const int found = Text(version->get(), 0, 0).toInt(); found != SchemaVersion) {
        error_ = QStringLiteral("the queue's tables are of schema version %1; this runner knows version %2")
                     .arg(found)
                     .arg(SchemaVersion);
        Exec("ROLLBACK");
        return false;
    }
    return bool(Exec("COMMIT"));
}

std::optional<qint64> TQueueDatabase::Submit(const QString& Name, const QByteArray& Job)
{
    const auto result = Exec("INSERT INTO kolbrex_jobs (name, job) VALUES ($1, $2) RETURNING id",
                             {{Name.toUtf8()}, {Job, true}});
    if (!result)
        return std::nullopt;
    return Text(result->get(), 0, 0).toLongLong();
}

std::optional<std::vector<TQueueRow>> TQueueDatabase::Rows()
{
    const auto result = Exec("SELECT id, name, state, coalesce(host, ''), tries, coalesce(reason, '') "
                             "FROM kolbrex_jobs ORDER BY id");
    if (!result)
        return std::nullopt;
    std::vector<TQueueRow> rows;
    for (int i = 0; i < PQntuples(result->get()); ++i)
        rows.push_back({Text(result->get(), i, 0).toLongLong(), Text(result->get(), i, 1),
                        ParseState(Text(result->get(), i, 2)).value_or(TQueueState::Failed),
                        Text(result->get(), i, 3), Text(result->get(), i, 4).toInt(), Text(result->get(), i, 5)});
    return rows;
}

bool TQueueDatabase::Retry(qint64 Id)
{
    const auto result = Exec("UPDATE kolbrex_jobs SET state = 'queued', reason = NULL "
                             "WHERE id = $1 AND state = 'failed' RETURNING id",
                             {{Number(Id)}});
    if (!result)
        return false;
    if (PQntuples(result->get()) == 0) {
        error_ = QStringLiteral("job %1 is not a failed job of the queue").arg(Id);
        return false;
    }
    return true;
}

bool TQueueDatabase::Claim(const QByteArray& Host, qint64 RunnerPid, const QList<qint64>& Skip,
                           std::optional<TQueuedJob>& Job)
{
    Job.reset();
    // A running job whose claim no session holds any longer lost its runner.
    const auto candidates = Exec(
        "SELECT id FROM kolbrex_jobs j WHERE (state = 'queued' OR (state = 'running' AND NOT EXISTS ("
        "  SELECT 1 FROM pg_locks l WHERE l.locktype = 'advisory' AND l.database = "
        "  (SELECT oid FROM pg_database WHERE datname = current_database()) "
        "  AND l.classid::bigint = $1 AND l.objid::bigint = j.id AND l.objsubid = 2))) "
        "AND NOT (id = ANY ($2::integer[])) ORDER BY id LIMIT 16",
        {{Number(QueueLockClass)}, {IdArray(Skip)}});
    if (!candidates)
        return false;
    for (int i = 0; i < PQntuples(candidates->get()); ++i) {
        const QByteArray id = PQgetvalue(candidates->get(), i, 0);
        const auto locked = Exec("SELECT pg_try_advisory_lock($1, $2)", {{Number(QueueLockClass)}, {id}});
        if (!locked)
            return false;
        if (Text(locked->get(), 0, 0) != QLatin1String("t"))
            continue; // another runner claimed it since
        // Under the lock, as the row is now: its last runner may have
        // settled it after the list was read.
        const auto claimed = Exec(
            "UPDATE kolbrex_jobs SET state = 'running', host = $2, runner = $3, tries = tries + 1, "
            "started = now(), ended = NULL, "
            "reason = CASE WHEN state = 'running' THEN 'taken over from ' || coalesce(host, '?') END "
            "WHERE id = $1 AND state IN ('queued', 'running') RETURNING name, job, tries",
            {{id}, {Host}, {Number(RunnerPid)}});
        if (!claimed)
            return false;
        if (PQntuples(claimed->get()) == 1) {
            size_t length = 0;
            unsigned char* bytes =
                PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(claimed->get(), 0, 1)), &length);
            Job = TQueuedJob{id.toLongLong(), Text(claimed->get(), 0, 0),
                             QByteArray(reinterpret_cast<const char*>(bytes), qsizetype(length)),
                             Text(claimed->get(), 0, 2).toInt()};
            PQfreemem(bytes);
            return true;
        }
        if (!Exec("SELECT pg_advisory_unlock($1, $2)", {{Number(QueueLockClass)}, {id}}))
            return false;
    }
    return true;
}

bool TQueueDatabase::Settle(qint64 Id, TQueueState State, const QString& Reason,
                            const std::optional<QByteArray>& Report, const std::optional<QByteArray>& Job)
{
    // A report that is not JSON is not kept: the column takes JSON only.
    const bool report = Report && !QJsonDocument::fromJson(*Report).isNull();
    // Recorded before the claim goes, so that whoever takes the lock next
    // sees the job settled.
    return Exec("UPDATE kolbrex_jobs SET state = $2, reason = $3, report = coalesce($4::jsonb, report), "
                "job = coalesce($5::bytea, job), ended = now() WHERE id = $1",
                {{Number(Id)},
                 {StateName(State).toUtf8()},
                 {Reason.toUtf8(), false, Reason.isEmpty()},
                 {report ? *Report : QByteArray(), false, !report},
                 {Job.value_or(QByteArray()), true, !Job}})
        && Exec("SELECT pg_advisory_unlock($1, $2)", {{Number(QueueLockClass)}, {Number(Id)}});
}

std::optional<qint64> TQueueDatabase::Pending(const QList<qint64>& Skip)
{
    const auto result = Exec("SELECT count(*) FROM kolbrex_jobs WHERE state IN ('queued', 'running') "
                             "AND NOT (id = ANY ($1::integer[]))",
                             {{IdArray(Skip)}});
    if (!result)
        return std::nullopt;
    return Text(result->get(), 0, 0).toLongLong();
}

bool TQueueDatabase::Ping()
{
    return bool(Exec("SELECT 1"));
}
