/* The baseline: a bare Unix-socket server that, for each connection, reads one
 * length-prefixed frame and answers with the fixed frame read from a file.
 * No checks, no JSON, no runtime; with --check-peer it first looks at the
 * peer's user, as the real server does.
 * Usage: bare_unix_server SOCKET REPLY_FILE [--check-peer] */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

static int read_all(int fd, char *buffer, size_t length) {
    while (length > 0) {
        ssize_t got = read(fd, buffer, length);
        if (got <= 0) return -1;
        buffer += got;
        length -= (size_t)got;
    }
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 3 && !(argc == 4 && strcmp(argv[3], "--check-peer") == 0)) return 2;
    const int check_peer = argc == 4;
    FILE *file = fopen(argv[2], "rb");
    if (!file) return 2;
    static char reply[1 << 21];
    size_t reply_length = fread(reply, 1, sizeof reply, file);
    fclose(file);

    int listener = socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    strncpy(address.sun_path, argv[1], sizeof address.sun_path - 1);
    if (bind(listener, (struct sockaddr *)&address, sizeof address) != 0 || listen(listener, 64) != 0)
        return 1;
    static char request[1 << 15];
    for (;;) {
        int connection = accept(listener, NULL, NULL);
        if (connection < 0) continue;
        if (check_peer) {
            struct ucred peer;
            socklen_t size = sizeof peer;
            if (getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
                peer.uid != geteuid()) {
                close(connection);
                continue;
            }
        }
        unsigned char prefix[4];
        if (read_all(connection, (char *)prefix, 4) == 0) {
            uint32_t length = (uint32_t)prefix[0] << 24 | (uint32_t)prefix[1] << 16 |
                              (uint32_t)prefix[2] << 8 | prefix[3];
            if (length <= sizeof request && read_all(connection, request, length) == 0)
                (void)!write(connection, reply, reply_length);
        }
        close(connection);
    }
}
