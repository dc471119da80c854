// Strict decoding of BypassConfig and the compact encoding of BypassStats.
//
// Refusals use one wording throughout (the serde style the front end knows):
//   invalid type: {unexpected}, expected {what}
//   invalid value: {unexpected}, expected {what}
//   invalid length {n}, expected struct BypassConfig with 5 elements
//   missing field `{name}` / duplicate field `{name}`
//   unknown variant `{text}`, expected one of `sni-middle`, `sni-start`, `fixed`, `tls-record`, `oob`,
//     `disorder`, `decoy`, `decoy-md5`, `decoy-ttl`, `auto`
// {unexpected}: boolean `true`, integer `-1`, floating point `8080.5`, string "x",
// null, map, sequence. {what}: u16, u64, a boolean, enum SplitStrategy,
// struct BypassConfig. A text that is not JSON: "invalid JSON: …".
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

#include "bypass/records.hpp"

namespace {

using namespace halvane::bypass;

// Pins the text of accepted and refused configurations and the exact JSON produced for statistics.
// Decoding is tested twice, on a whole text through decode_config and on the config member of an
// argument object through decode_config_member; both give the same wording for the same fault.
// Results are streamed into strings, so one table can hold values and errors alike. Encoding is
// compared as dumped text, which makes key order and number format part of the check.
std::string describe(std::string_view json) {
  std::ostringstream os;
  os << decode_config(json);
  return os.str();
}

// The streamed form of a decoded configuration, with the fields in declared order whatever order
// the JSON had.
constexpr std::string_view defaults = "{port 18080, strategy sni-middle, splitDelayMs 8, doh true, systemProxy true}";

TEST(decode_config, table) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view want;
  };
  // A name one byte past what a ClientHello may carry.
  const std::string long_name = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                std::string(58, 'd') + ".com";
  const std::string long_name_json = R"({"decoyName":")" + long_name + R"("})";
  const std::string long_name_refused = "error: invalid value: string \"" + long_name + "\", expected a host name";
  const Case cases[] = {
      {"defaults", R"({"port":18080,"strategy":"sni-middle","splitDelayMs":8,"doh":true,"systemProxy":true})",
       defaults},
      {"any key order, white space",
       " {\n\"doh\": false, \"systemProxy\": false, \"splitDelayMs\": 0, \"strategy\": \"fixed\", \"port\": 0 } ",
       "{port 0, strategy fixed, splitDelayMs 0, doh false, systemProxy false}"},
      {"further keys ignored with their values",
       R"({"port":1,"strategy":"sni-start","splitDelayMs":2,"doh":true,"systemProxy":true,"extra":{"port":"x","a":[1,{}],"a":2},"extra":null})",
       "{port 1, strategy sni-start, splitDelayMs 2, doh true, systemProxy true}"},
      {"escaped key and value",
       R"({"po\u0072t":5,"strategy":"sni\u002dmiddle","splitDelayMs":8,"doh":true,"systemProxy":true})",
       "{port 5, strategy sni-middle, splitDelayMs 8, doh true, systemProxy true}"},
      {"u64 maximum",
       R"({"port":65535,"strategy":"fixed","splitDelayMs":18446744073709551615,"doh":true,"systemProxy":true})",
       "{port 65535, strategy fixed, splitDelayMs 18446744073709551615, doh true, systemProxy true}"},
      {"array form", R"([18080,"sni-start",8,true,false])",
       "{port 18080, strategy sni-start, splitDelayMs 8, doh true, systemProxy false}"},
      {"tls-record", R"({"port":18080,"strategy":"tls-record","splitDelayMs":8,"doh":true,"systemProxy":true})",
       "{port 18080, strategy tls-record, splitDelayMs 8, doh true, systemProxy true}"},
      {"tls-record in the array form", R"([0,"tls-record",0,false,false])",
       "{port 0, strategy tls-record, splitDelayMs 0, doh false, systemProxy false}"},

      {"new values in an array", R"([0,"auto",8,false,false])",
       "{port 0, strategy auto, splitDelayMs 8, doh false, systemProxy false}"},
      {"oob", R"({"port":1,"strategy":"oob","splitDelayMs":8,"doh":true,"systemProxy":true})",
       "{port 1, strategy oob, splitDelayMs 8, doh true, systemProxy true}"},
      {"disorder", R"({"port":1,"strategy":"disorder","splitDelayMs":8,"doh":true,"systemProxy":true})",
       "{port 1, strategy disorder, splitDelayMs 8, doh true, systemProxy true}"},
      {"Auto in capitals", R"({"strategy":"Auto"})",
       "error: unknown variant `Auto`, expected one of `sni-middle`, `sni-start`, `fixed`, `tls-record`, `oob`, "
       "`disorder`, `decoy`, `decoy-md5`, `decoy-ttl`, `auto`"},
      {"missing doh", R"({"port":18080,"strategy":"sni-middle","splitDelayMs":8,"systemProxy":true})",
       "error: missing field `doh`"},
      {"missing several: first in declared order", R"({"doh":true})", "error: missing field `port`"},
      {"empty object", "{}", "error: missing field `port`"},
      {"keys are case-sensitive", R"({"Port":1,"strategy":"fixed","splitDelayMs":8,"doh":true,"systemProxy":true})",
       "error: missing field `port`"},
      {"duplicate", R"({"port":1,"port":2,"strategy":"fixed","splitDelayMs":8,"doh":true,"systemProxy":true})",
       "error: duplicate field `port`"},
      {"duplicate seen before a later missing field", R"({"doh":true,"doh":true})", "error: duplicate field `doh`"},
      {"first refusal in text order", R"({"doh":1,"port":"x"})",
       "error: invalid type: integer `1`, expected a boolean"},

      {"strategy in capitals", R"({"port":1,"strategy":"SNI-MIDDLE","splitDelayMs":8,"doh":true,"systemProxy":true})",
       "error: unknown variant `SNI-MIDDLE`, expected one of `sni-middle`, `sni-start`, `fixed`, `tls-record`, `oob`, "
       "`disorder`, `decoy`, `decoy-md5`, `decoy-ttl`, `auto`"},
      {"strategy empty", R"({"strategy":""})",
       "error: unknown variant ``, expected one of `sni-middle`, `sni-start`, `fixed`, `tls-record`, `oob`, "
       "`disorder`, `decoy`, `decoy-md5`, `decoy-ttl`, `auto`"},
      {"strategy as number", R"({"strategy":0})", "error: invalid type: integer `0`, expected enum SplitStrategy"},
      {"strategy as map", R"({"strategy":{"fixed":null}})", "error: invalid type: map, expected enum SplitStrategy"},

      {"port 65536", R"({"port":65536})", "error: invalid value: integer `65536`, expected u16"},
      {"port -1", R"({"port":-1})", "error: invalid value: integer `-1`, expected u16"},
      {"port 8080.5", R"({"port":8080.5})", "error: invalid type: floating point `8080.5`, expected u16"},
      {"port 8080.0", R"({"port":8080.0})", "error: invalid type: floating point `8080.0`, expected u16"},
      {"port 1e3", R"({"port":1e3})", "error: invalid type: floating point `1000.0`, expected u16"},
      {"port string", R"({"port":"8080"})", "error: invalid type: string \"8080\", expected u16"},
      {"port null", R"({"port":null})", "error: invalid type: null, expected u16"},
      {"port true", R"({"port":true})", "error: invalid type: boolean `true`, expected u16"},
      {"port array", R"({"port":[1]})", "error: invalid type: sequence, expected u16"},
      {"delay above u64", R"({"splitDelayMs":18446744073709551616})",
       "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {"delay -1", R"({"splitDelayMs":-1})", "error: invalid value: integer `-1`, expected u64"},
      {"delay tiny float", R"({"splitDelayMs":0.000001})", "error: invalid type: floating point `1e-6`, expected u64"},
      {"delay small float", R"({"splitDelayMs":0.0001})", "error: invalid type: floating point `0.0001`, expected u64"},
      {"doh 1", R"({"doh":1})", "error: invalid type: integer `1`, expected a boolean"},
      {"doh string with escapes", R"({"doh":"t\"r\\u\n\u0001"})",
       "error: invalid type: string \"t\\\"r\\\\u\\n\\u{1}\", expected a boolean"},
      {"systemProxy null", R"({"port":1,"strategy":"fixed","splitDelayMs":8,"doh":true,"systemProxy":null})",
       "error: invalid type: null, expected a boolean"},

      {"array of 4", R"([18080,"sni-start",8,true])",
       "error: invalid length 4, expected struct BypassConfig with 5 elements"},
      {"array of 6", R"([18080,"sni-start",8,true,false,{"x":[1]}])",
       "error: invalid length 6, expected struct BypassConfig with 5 elements"},
      {"empty array", "[]", "error: invalid length 0, expected struct BypassConfig with 5 elements"},
      {"array: element refused before the length", R"([18080,"nope"])",
       "error: unknown variant `nope`, expected one of `sni-middle`, `sni-start`, `fixed`, `tls-record`, `oob`, "
       "`disorder`, `decoy`, `decoy-md5`, `decoy-ttl`, `auto`"},
      {"array: wrong order", R"([true,"fixed",8,18080,false])", "error: invalid type: boolean `true`, expected u16"},

      {"top-level string", R"("x")", "error: invalid type: string \"x\", expected struct BypassConfig"},
      {"top-level null", "null", "error: invalid type: null, expected struct BypassConfig"},
      {"top-level number", "5", "error: invalid type: integer `5`, expected struct BypassConfig"},

      {"a list of servers of its own, in its order",
       R"({"port":1,"strategy":"fixed","splitDelayMs":8,"doh":true,"systemProxy":true,)"
       R"("dohServers":["https://127.0.0.1:8443/q","https://dns.example"]})",
       "{port 1, strategy fixed, splitDelayMs 8, doh true, systemProxy true, dohServers [https://127.0.0.1:8443/q "
       "https://dns.example]}"},
      {"an empty list is a list",
       R"({"port":1,"strategy":"fixed","splitDelayMs":8,"doh":false,"systemProxy":true,)"
       R"("dohServers":[]})",
       "{port 1, strategy fixed, splitDelayMs 8, doh false, systemProxy true, dohServers []}"},
      {"servers before the required keys", R"({"dohServers":["https://a.test"],"port":1})",
       "error: missing field `strategy`"},
      {"plain http server", R"({"dohServers":["http://dns.test/dns-query"]})",
       "error: invalid value: string \"http://dns.test/dns-query\", expected an https:// URL of a DNS-over-HTTPS "
       "server"},
      {"server with a user part", R"({"dohServers":["https://u@dns.test/"]})",
       "error: invalid value: string \"https://u@dns.test/\", expected an https:// URL of a DNS-over-HTTPS server"},
      {"server without a host", R"({"dohServers":["https:///dns-query"]})",
       "error: invalid value: string \"https:///dns-query\", expected an https:// URL of a DNS-over-HTTPS server"},
      {"server with a space", R"({"dohServers":["https://dns.test/a b"]})",
       "error: invalid value: string \"https://dns.test/a b\", expected an https:// URL of a DNS-over-HTTPS server"},
      {"servers not a list", R"({"dohServers":"https://dns.test"})",
       "error: invalid type: string \"https://dns.test\", expected a sequence of URLs"},
      {"servers null", R"({"dohServers":null})", "error: invalid type: null, expected a sequence of URLs"},
      {"servers a map", R"({"dohServers":{}})", "error: invalid type: map, expected a sequence of URLs"},
      {"a server that is a number", R"({"dohServers":[1]})", "error: invalid type: integer `1`, expected a URL"},
      {"a server that is a list", R"({"dohServers":[["https://a.test"]]})",
       "error: invalid type: sequence, expected a URL"},
      {"too many servers",
       R"({"dohServers":["https://a.test","https://a.test","https://a.test","https://a.test","https://a.test",)"
       R"("https://a.test","https://a.test","https://a.test","https://a.test"]})",
       "error: invalid length 9, expected at most 8 DNS-over-HTTPS servers"},
      {"servers twice", R"({"dohServers":[],"dohServers":[]})", "error: duplicate field `dohServers`"},

      {"the decoy's hop limit and name",
       R"({"port":1,"strategy":"decoy","splitDelayMs":8,"doh":false,"systemProxy":true,)"
       R"("decoyTtl":64,"decoyName":"Allowed-1.example"})",
       "{port 1, strategy decoy, splitDelayMs 8, doh false, systemProxy true, decoyTtl 64, decoyName "
       "Allowed-1.example}"},
      {"the default hop limit and no name of its own",
       R"({"port":1,"strategy":"decoy","splitDelayMs":8,"doh":false,"systemProxy":true,"decoyTtl":8,"decoyName":""})",
       "{port 1, strategy decoy, splitDelayMs 8, doh false, systemProxy true}"},
      {"hop limit 0", R"({"decoyTtl":0})", "error: invalid value: integer `0`, expected a hop limit from 1 to 64"},
      {"hop limit 65", R"({"decoyTtl":65})", "error: invalid value: integer `65`, expected a hop limit from 1 to 64"},
      {"hop limit -1", R"({"decoyTtl":-1})", "error: invalid value: integer `-1`, expected a hop limit from 1 to 64"},
      {"hop limit a string", R"({"decoyTtl":"8"})", "error: invalid type: string \"8\", expected a hop limit"},
      {"hop limit a float", R"({"decoyTtl":8.5})", "error: invalid type: floating point `8.5`, expected a hop limit"},
      {"decoy name with a space", R"({"decoyName":"a b.example"})",
       "error: invalid value: string \"a b.example\", expected a host name"},
      {"decoy name with an empty label", R"({"decoyName":"a..example"})",
       "error: invalid value: string \"a..example\", expected a host name"},
      {"decoy name of 254 bytes", long_name_json, long_name_refused},
      {"decoy name a number", R"({"decoyName":7})", "error: invalid type: integer `7`, expected a host name"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(c.json), c.want) << c.name;
}

// A start without a config, and a new install, use "auto"; a stored config
// names its strategy in every form the decoder takes, so it keeps it.
TEST(decode_config, the_default_is_auto_and_a_stored_choice_stays) {
  EXPECT_EQ(BypassConfig{}.strategy, SplitStrategy::automatic);
  EXPECT_EQ(BypassConfig{}.dohServers.size(), 4u);
  for (std::string_view stored :
       {R"([18080,"sni-middle",8,true,true])",
        R"({"port":18080,"strategy":"sni-middle","splitDelayMs":8,"doh":true,"systemProxy":true})"}) {
    auto c = decode_config(stored);
    ASSERT_TRUE(c.ok()) << stored;
    EXPECT_EQ(c->strategy, SplitStrategy::sni_middle) << stored;
    EXPECT_EQ(c->dohServers, default_doh_servers()) << stored;
  }
  auto member = decode_config_member(R"({"config":[18080,"oob",8,true,true]})");
  ASSERT_TRUE(member.ok() && *member);
  EXPECT_EQ((*member)->strategy, SplitStrategy::oob);
}

TEST(config_json, reads_back_as_it_was) {
  BypassConfig c;
  c.port = 0;
  c.strategy = SplitStrategy::tls_record;
  c.dohServers = {"https://127.0.0.1:1/x"};
  auto back = decode_config(config_json(c).dump());
  ASSERT_TRUE(back.ok()) << back.error_text();
  EXPECT_EQ(*back, c);
}

TEST(decode_config, not_json) {
  // Faults in the JSON itself win over faults in the configuration: a trailing comma, a leading
  // zero, text after the array, single quotes, a byte that is not UTF-8, a number too large for a
  // double. [1e999] is thus not refused for its length of 1.
  for (std::string_view text : {"", "{", R"({"port":1,})", R"({"port":01})", R"([18080,"fixed",8,true,false] x)",
                                "{'port':1}", "{\"port\":\"\xff\"}", "[1e999]"}) {
    const auto r = decode_config(text);
    // ASSERT leaves the test at once, so error_text is not asked of a result that holds a value.
    ASSERT_FALSE(r.ok()) << text;
    // With start position 0, rfind can match just at the front, which makes this a prefix test.
    // The parser's own detail after the prefix is left open.
    EXPECT_EQ(r.error_text().rfind("invalid JSON", 0), 0u) << r.error_text();
  }
}

TEST(decode_config_member, table) {
  struct Case {
    std::string_view name;
    std::string_view args;
    std::string_view want;
  };
  const std::string_view none = "none";
  // A config that is absent or null means no configuration was given, which is not an error,
  // whereas an empty object is one that lacks port. Just the top level is searched, so the config
  // inside x is passed over. Naming the member twice is refused even if both are null.
  const Case cases[] = {
      {"absent", R"({"other":{"port":1}})", none},
      {"null", R"({"config":null})", none},
      {"empty arguments", "", none},
      {"null arguments", "null", none},
      {"present", R"({"x":[{"config":1}],"config":[1,"fixed",2,false,true]})",
       "{port 1, strategy fixed, splitDelayMs 2, doh false, systemProxy true}"},
      {"duplicate inside the member", R"({"config":{"port":1,"port":1}})", "error: duplicate field `port`"},
      {"refused inside the member", R"({"config":{"port":70000}})",
       "error: invalid value: integer `70000`, expected u16"},
      {"missing inside the member", R"({"config":{}})", "error: missing field `port`"},
      {"member not a struct", R"({"config":"x"})", "error: invalid type: string \"x\", expected struct BypassConfig"},
      {"member twice", R"({"config":null,"config":null})", "error: duplicate field `config`"},
      {"arguments an array", "[1]", "error: invalid type: arguments are not a JSON object"},
  };
  for (const auto& c : cases) {
    const auto r = decode_config_member(c.args);
    std::ostringstream os;
    // Three outcomes need two tests in this order: the result may hold an error, and its value is
    // an optional that may be empty. The double dereference is valid after both.
    if (!r.ok()) {
      os << "error: " << r.error_text();
    } else if (*r) {
      os << **r;
    } else {
      os << none;
    }
    EXPECT_EQ(os.str(), c.want) << c.name;
  }
  // The null member comes before the break in the text, yet the answer is an error and not "none":
  // the arguments must parse to the end.
  EXPECT_EQ(decode_config_member(R"({"config":null,)").error_text().rfind("invalid JSON", 0), 0u);
}

TEST(stats_json, fresh_controller) {
  EXPECT_EQ(stats_json(BypassStats{}).dump(),
            R"({"running":false,"address":null,"systemProxy":false,"systemProxyError":null,)"
            R"("connections":0,"active":0,"split":0,"bytesUp":0,"bytesDown":0,"failures":0,"lastError":null,)"
            R"("retries":0,"autoSites":0,"autoStrategy":null,"refused":0,"lastErrorAt":null,"lastErrorCause":null,)"
            R"("okSites":0,"failedSites":0,"startError":null})");
}

TEST(stats_json, values) {
  BypassStats s;
  s.running = true;
  s.address = "127.0.0.1:18080";
  s.systemProxy = true;
  s.systemProxyError = "gsettings failed: \"quoted\" back\\slash\nnew line \x01 \xc3\xa9";
  s.connections = (std::uint64_t{1} << 53) + 1;
  s.active = 3;
  s.split = 4;
  s.bytesUp = 18446744073709551615u;
  s.bytesDown = 9007199254740993u;
  s.failures = 6;
  s.lastError = "bad \xff byte";
  s.retries = 7;
  s.autoSites = 1000;
  s.autoStrategy = "oob";
  s.refused = 8;
  s.lastErrorAt = 1767225600123;
  s.lastErrorCause = "dns";
  s.okSites = 2;
  s.failedSites = 1;
  s.startError = "cannot bind 127.0.0.1:1: Permission denied";
  EXPECT_EQ(stats_json(s).dump(),
            R"({"running":true,"address":"127.0.0.1:18080","systemProxy":true,)"
            R"("systemProxyError":"gsettings failed: \"quoted\" back\\slash\nnew line \u0001 )"
            "\xc3\xa9"
            R"(","connections":9007199254740993,"active":3,"split":4,"bytesUp":18446744073709551615,)"
            R"("bytesDown":9007199254740993,"failures":6,"lastError":"bad )"
            "\xef\xbf\xbd"
            R"( byte","retries":7,"autoSites":1000,"autoStrategy":"oob","refused":8,"lastErrorAt":1767225600123,)"
            R"("lastErrorCause":"dns","okSites":2,"failedSites":1,)"
            R"("startError":"cannot bind 127.0.0.1:1: Permission denied"})");
}

}  // namespace
