/* The engine's side of the benchmark: a bridge socket that answers every request line with
 * an empty offer and closes the connection. No checks, no JSON.
 * Usage: stand_in_engine SOCKET (in a directory of the user's alone). */
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

static const char reply[] = "{\"ok\":true,\"result\":{\"attempt_id\":null,\"context\":null}}\n";

int main(int argc, char **argv) {
    if (argc != 2 || strlen(argv[1]) >= sizeof(((struct sockaddr_un *)0)->sun_path)) return 2;
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strcpy(address.sun_path, argv[1]);
    /* The client wants a socket that grants nothing to group or others. */
    umask(077);
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 64) != 0)
        return 1;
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
                (void)!write(connection, reply, sizeof reply - 1);
                break;
            }
            if (used == sizeof request) break;
        }
        close(connection);
    }
}
