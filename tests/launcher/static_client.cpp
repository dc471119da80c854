// A statically linked client, as a Go program is: it reads neither the
// desktop's proxy settings nor *_PROXY. It connects to ADDRESS PORT, sends
// the bytes of FILE, and prints "answer: " and what came back, or "reset",
// or "cannot connect: " and why.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s ADDRESS PORT FILE\n", argv[0]);
    return 2;
  }
  static unsigned char out[65536], in[4096];
  FILE* f = fopen(argv[3], "rb");
  if (!f) return 2;
  const size_t n = fread(out, 1, sizeof out, f);
  fclose(f);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(std::atoi(argv[2])));
  if (inet_pton(AF_INET, argv[1], &a.sin_addr) != 1) return 2;
  int s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    printf("cannot connect: %s\n", strerror(errno));
    return 1;
  }
  if (send(s, out, n, 0) != static_cast<ssize_t>(n)) {
    printf("reset\n");
    return 1;
  }
  const ssize_t got = recv(s, in, sizeof in - 1, 0);
  if (got <= 0) {
    printf("reset\n");
    return 1;
  }
  in[got] = 0;
  printf("answer: %s\n", in);
  return 0;
}
