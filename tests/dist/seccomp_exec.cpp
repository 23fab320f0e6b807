// seccomp_exec ALLOWED PROGRAM [ARGUMENT...]: runs PROGRAM with only the
// system calls named in the file ALLOWED (one a line) and sockets of the
// families the units allow; any other call fails with EPERM. This is how the
// tests hold the programs to the units' system call filter where systemd is
// not there to do it. The caller sets no_new_privs first.

#include <seccomp.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fputs("usage: seccomp_exec ALLOWED PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    std::ifstream allowed(argv[1]);
    if (!allowed) {
        std::perror(argv[1]);
        return 2;
    }
    const scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    const int socketCall = seccomp_syscall_resolve_name("socket");
    for (std::string name; std::getline(allowed, name);) {
        const int call = seccomp_syscall_resolve_name(name.c_str());
        // Names of other architectures do not resolve here.
        if (call != __NR_SCMP_ERROR && call != socketCall)
            seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0);
    }
    for (const int family : {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK})
        seccomp_rule_add(filter, SCMP_ACT_ALLOW, socketCall, 1, SCMP_A0(SCMP_CMP_EQ, scmp_datum_t(family)));
    if (const int error = seccomp_load(filter); error != 0) {
        std::fprintf(stderr, "seccomp_exec: the filter did not load: %s\n", std::strerror(-error));
        return 1;
    }
    seccomp_release(filter);
    ::execvp(argv[2], argv + 2);
    std::perror(argv[2]);
    return 127;
}
