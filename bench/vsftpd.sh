# A private vsftpd on a free port of 127.0.0.1 for the benchmarks (of
# VSFTPD_ADDRESS in the network namespace VSFTPD_NETNS, when set), configured
# like the tests' vsftpd fixture: a local login with write access in a home of
# its own, active and passive mode, started in the foreground and stopped by the
# caller. Source this file, then:
#
#   vsftpd_start WORK   # WORK: an empty folder that the server may use;
#                       # VSFTPD_EXTRA: more lines for its configuration
#   ... VSFTPD_PORT VSFTPD_USER VSFTPD_PASSWORD VSFTPD_HOME ...
#   vsftpd_stop
#
# Needs root: vsftpd logs in a local user, whom this creates once and gives a
# random password once after each boot of the machine (kept for root alone
# under /run), so no password is built in anywhere. Set VSFTPD_USER before
# sourcing to give a benchmark a login of its own.

VSFTPD_USER="${VSFTPD_USER:-kolbrexbench}"
VSFTPD_ADDRESS="${VSFTPD_ADDRESS:-127.0.0.1}"
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

vsftpd_start() {
    local work=$1
    [[ $(id -u) -eq 0 ]] || { echo "vsftpd.sh: run as root (it creates the FTP user $VSFTPD_USER)" >&2; return 1; }
    id "$VSFTPD_USER" >/dev/null 2>&1 \
        || useradd --create-home --shell /bin/sh --comment "kolbrex FTP benchmark" "$VSFTPD_USER"
    # One password a user until the machine restarts, in a file that only root
    # reads: two runs of one benchmark at once then keep each other's login.
    # The first run to link its fresh file in place sets it.
    local secrets=/run/kolbrex-bench fresh
    mkdir -p -m 700 "$secrets"
    fresh=$(umask 077 && mktemp "$secrets/.new-XXXXXX")
    head -c 48 /dev/urandom | base64 | tr -dc 'A-Za-z0-9' | head -c 20 >"$fresh"
    if ln "$fresh" "$secrets/$VSFTPD_USER" 2>/dev/null; then
        echo "$VSFTPD_USER:$(cat "$fresh")" | chpasswd
    fi
    rm -f "$fresh"
    VSFTPD_PASSWORD=$(cat "$secrets/$VSFTPD_USER")

    # The login runs as the user, who must reach the home through WORK.
    chmod 755 "$work"
    VSFTPD_HOME="$work/home"
    mkdir -p "$VSFTPD_HOME" "$work/empty"
    chown "$VSFTPD_USER:" "$VSFTPD_HOME"

    local attempt in_netns=(${VSFTPD_NETNS:+ip netns exec "$VSFTPD_NETNS"})
    for attempt in 1 2 3; do # a port found free may be taken before vsftpd binds it
        VSFTPD_PORT="$("${in_netns[@]}" python3 -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$VSFTPD_ADDRESS")"
        cat > "$work/vsftpd.conf" <<EOF
listen=YES
listen_ipv6=NO
listen_address=$VSFTPD_ADDRESS
listen_port=$VSFTPD_PORT
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$VSFTPD_HOME
chroot_local_user=NO
port_enable=YES
connect_from_port_20=NO
pasv_enable=YES
seccomp_sandbox=NO
secure_chroot_dir=$work/empty
pam_service_name=vsftpd
userlist_enable=NO
xferlog_enable=NO
ftpd_banner=vsftpd benchmark server ready
${VSFTPD_EXTRA:-}
EOF
        # A session of its own, so stopping it also ends the sessions it forked.
        "${in_netns[@]}" setsid /usr/sbin/vsftpd "$work/vsftpd.conf" >"$work/vsftpd.log" 2>&1 &
        VSFTPD_PID=$!
        BENCH_NETNS="${VSFTPD_NETNS:-}" await_greeting "$VSFTPD_PORT" "$VSFTPD_PID" "$VSFTPD_ADDRESS" && return 0
        vsftpd_stop
    done
    echo "vsftpd.sh: vsftpd did not start: $(tail -c 2000 "$work/vsftpd.log")" >&2
    return 1
}

# The lines that make vsftpd demand TLS for the login and the data, with
# session reuse, with the certificate CERT and its key KEY.
vsftpd_tls_config() {
    # vsftpd's own cipher list is one that OpenSSL 3 no longer offers.
    printf '%s\n' ssl_enable=YES "rsa_cert_file=$1" "rsa_private_key_file=$2" force_local_logins_ssl=YES \
        force_local_data_ssl=YES require_ssl_reuse=YES ssl_ciphers=HIGH
}

vsftpd_stop() {
    if [[ -n "${VSFTPD_PID:-}" ]]; then
        kill -- "-$VSFTPD_PID" 2>/dev/null || true
        wait "$VSFTPD_PID" 2>/dev/null || true
        VSFTPD_PID=""
    fi
}
