// Pack-model demo: a pack server echoes framed messages of random sizes to a pack agent with many
// connections and to a few pack clients; every message must come back whole and unchanged.
//   example_pack_demo [--conns 100] [--clients 4] [--max 65536] [--seconds 2] [--threads 4]
#include "DemoArgs.h"
#include "PackEcho.h"

using demo_args::Arg;

int main(int argc, char** argv) {
  pack_echo::TSettings s;
  s.agentConnections = Arg(argc, argv, "--conns", 100);
  s.clients = Arg(argc, argv, "--clients", 4);
  s.maxSize = Arg(argc, argv, "--max", 65536);
  s.seconds = Arg(argc, argv, "--seconds", 2);
  s.threads = static_cast<DWORD>(Arg(argc, argv, "--threads", 4));
  std::printf("pack echo: server, agent with %d connections, %d clients, messages of 1..%d bytes, %d s\n",
              s.agentConnections, s.clients, s.maxSize, s.seconds);
  pack_echo::TResult r = pack_echo::Run(s);
  if (!r.started) {
    std::printf("the pack server did not start\n");
    return 1;
  }
  std::printf("connected %d/%d, %lld messages (%.0f/s), %.1f MB/s, %lld mismatched\n", r.connected, r.expected,
              r.messages, r.messages / r.seconds, r.bytes / r.seconds / 1e6, r.mismatches);
  bool ok = r.connected == r.expected && r.messages > 0 && r.mismatches == 0;
  std::printf("%s\n", ok ? "every message came back whole" : "FAILED");
  return ok ? 0 : 1;
}
