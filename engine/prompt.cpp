#include "prompt.h"

namespace kvt {

// A short stand-in until the full prompt builder lands: who the assistant is and how to answer.
std::string buildSystemPrompt(const std::string&, bool, int64_t, const Settings& s) {
  std::string name = s.Business.Name.empty() ? "işletme" : s.Business.Name;
  return "Sen " + name + " için WhatsApp'ta müşterilere cevap veren satış temsilcisisin. Kısa, nazik ve doğru cevap ver.";
}

}  // namespace kvt
