// Names derived from listing entries and requests.
#pragma once

#include <QString>
#include <QStringView>

// The name of a UNIX link entry without its target: "docs -> /data/docs"
// gives "docs". Trimmed of blanks and control characters at both ends.
QString StripLinkTarget(QStringView name);

// A listed name without the folder that some servers put before it when
// asked for one file ("dir/big.bin" gives "big.bin"); the target of a link
// ("docs -> /data/docs") is not a folder of the name and stays.
QString WithoutListedFolder(const QString& name);

// The file name under which a listing of directory with pattern is cached for
// this host and user: blanks and & . / < > \ ^ | become "_", and * : ? become
// "!", so the name stays inside the cache folder and has no extension.
// "10.1.2.3", "guest", "pub", "*.txt" give "10_1_2_3_guest_pub_!_txt".
QString CacheFileName(QStringView host, QStringView userId, QStringView directory, QStringView pattern);
