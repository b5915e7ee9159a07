// Command-line options of the ARQ benchmark programs (bench_arq_tarnwell_server and _client):
// "--name value" pairs, and the ARQ settings both sides take, applied to either ARQ interface.
//   --fast-resend N    SetFastResendAcks(N)         --no-cwnd 1      SetNoCongestionWindow(TRUE)
//   --fast-rto 1       SetFastRtoMode(TRUE)         --interval MS    SetUpdateInterval(MS)
//   --send-window N    SetSendWindow(N)             --recv-window N  SetRecvWindow(N)
//   --min-rto MS       SetMinRto(MS)
// Options not given keep the library's defaults.
#pragma once

#include <cstdlib>
#include <cstring>

#include "Tarnwell.h"

namespace tw::bench {

inline const char* OptionText(int argc, char** argv, const char* name, const char* def) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  return def;
}
inline double OptionNumber(int argc, char** argv, const char* name, double def) {
  const char* text = OptionText(argc, argv, name, nullptr);
  return text != nullptr ? std::atof(text) : def;
}

template <class IArq>
void ApplyArqOptions(IArq* arq, int argc, char** argv) {
  auto has = [&](const char* name) { return OptionText(argc, argv, name, nullptr) != nullptr; };
  auto num = [&](const char* name) { return static_cast<DWORD>(OptionNumber(argc, argv, name, 0)); };
  if (has("--fast-resend")) arq->SetFastResendAcks(num("--fast-resend"));
  if (has("--no-cwnd")) arq->SetNoCongestionWindow(num("--no-cwnd") != 0);
  if (has("--fast-rto")) arq->SetFastRtoMode(num("--fast-rto") != 0);
  if (has("--interval")) arq->SetUpdateInterval(num("--interval"));
  if (has("--send-window")) arq->SetSendWindow(num("--send-window"));
  if (has("--recv-window")) arq->SetRecvWindow(num("--recv-window"));
  if (has("--min-rto")) arq->SetMinRto(num("--min-rto"));
}

}  // namespace tw::bench
