/* The engine's side of the benchmark: a bridge socket that answers every request line with
 * an empty offer and closes the connection. No JSON parsing; it counts the requests that carry
 * the connection's capability, so that the script can tell a hook that reached it from one that
 * printed its answer without ever connecting.
 * Usage: stand_in_engine SOCKET CAPABILITY COUNT_FILE (in a directory of the user's alone).
 * COUNT_FILE holds the count, rewritten before each reply: once a hook has its reply, the file
 * counts its exchange. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static const char reply[] = "{\"ok\":true,\"result\":{\"attempt_id\":null,\"context\":null}}\n";

int main(int argc, char **argv) {
    if (argc != 4 || strlen(argv[1]) >= sizeof(((struct sockaddr_un *)0)->sun_path)) return 2;
    const char *capability = argv[2];
    const size_t capability_size = strlen(capability);
    /* The client wants a socket that grants nothing to group or others. */
    umask(077);
    int counted = open(argv[3], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (counted < 0 || capability_size == 0) return 1;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, argv[1]);
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 64) != 0)
        return 1;
    unsigned long exchanges = 0;
    char count[32];
    /* Written once at zero, then at a fixed width so that each rewrite covers the last. */
    (void)!pwrite(counted, count, (size_t)snprintf(count, sizeof count, "%20lu\n", exchanges), 0);
    static char request[1 << 15];
    for (;;) {
        int connection = accept(listener, NULL, NULL);
        if (connection < 0) continue;
        size_t used = 0;
        for (;;) {
            ssize_t got = read(connection, request + used, sizeof request - used);
            if (got <= 0) break;
            used += (size_t)got;
            if (memchr(request + used - (size_t)got, '\n', (size_t)got)) {
                if (memmem(request, used, capability, capability_size)) {
                    ++exchanges;
                    (void)!pwrite(counted, count, (size_t)snprintf(count, sizeof count, "%20lu\n", exchanges), 0);
                }
                (void)!write(connection, reply, sizeof reply - 1);
                break;
            }
            if (used == sizeof request) break;
        }
        close(connection);
    }
}
