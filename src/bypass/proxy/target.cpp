#include "bypass/proxy/target.hpp"

namespace halvane::proxy {

std::ostream& operator<<(std::ostream& os, const ConnectTarget& t) {
  if (t.host.find(':') != std::string::npos) {
    os << '[' << t.host << "]:" << t.port;
  } else {
    os << t.host << ':' << t.port;
  }
  return os << (t.http ? " http" : "") << (t.forward ? " forward" : "");
}

}  // namespace halvane::proxy
