// Reading and putting back a group's lines in a KConfig file's text.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "bypass/system_proxy/kconfig_text.hpp"

using namespace halvane::system_proxy;

namespace {

constexpr std::string_view group = "Proxy Settings";
constexpr std::string_view keys[] = {"ProxyType", "ftpProxy", "httpProxy"};

std::string describe(const KconfigLines& lines) {
  std::string out;
  for (const auto& [k, v] : lines) out += k + (v ? "=[" + *v + "] " : " absent ");
  return out;
}

TEST(kconfig_text, group_lines_are_the_users_own_lines_as_written) {
  struct Case {
    const char* name;
    std::string file;
    std::string want;
  };
  const Case cases[] = {
      {"none", "[Cache]\nProxyType=3\n", "ProxyType absent ftpProxy absent httpProxy absent "},
      {"options and markers kept, localised ones and other groups left out",
       "[Proxy Settings]\nftpProxy[$e]=$FTP_PROXY_OF_USER\nhttpProxy[$d]\nProxyType[de]=x\n  ProxyType = 2 \n"
       "[Proxy Settings][Nested]\nhttpProxy=n\n",
       "ProxyType=[  ProxyType = 2 ] ftpProxy=[ftpProxy[$e]=$FTP_PROXY_OF_USER] httpProxy=[httpProxy[$d]] "},
      {"the group twice, and with options", "[Proxy Settings]\nProxyType=1\n[Proxy Settings][$i]\nProxyType=2\n",
       "ProxyType=[ProxyType=1\nProxyType=2] ftpProxy absent httpProxy absent "},
      {"comments and a line without a value are no entries", "[Proxy Settings]\n# ProxyType=1\nftpProxy\n",
       "ProxyType absent ftpProxy absent httpProxy absent "},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(group_lines(c.file, group, keys)), c.want) << c.name;
}

TEST(kconfig_text, lines_go_back_where_kconfig_keeps_them) {
  struct Case {
    const char* name;
    std::string file;
    KconfigLines lines;
    std::string want;
  };
  const Case cases[] = {
      {"in key order, the run's own entries gone",
       "[Cache]\nA=1\n\n[Proxy Settings]\nNoProxyFor=x\nProxyType=1\nftpProxy=\nhttpProxy=\nsocksProxy=s 1\n",
       {{"ProxyType", "ProxyType=0"}, {"ftpProxy", "ftpProxy[$e]=$F"}, {"httpProxy", std::nullopt}},
       "[Cache]\nA=1\n\n[Proxy Settings]\nNoProxyFor=x\nProxyType=0\nftpProxy[$e]=$F\nsocksProxy=s 1\n"},
      {"a group left empty goes, last",
       "[Cache]\nA=1\n\n[Proxy Settings]\nProxyType=1\n",
       {{"ProxyType", std::nullopt}},
       "[Cache]\nA=1\n"},
      {"a group left empty goes, between others",
       "[A]\na=1\n\n[Proxy Settings]\nProxyType=1\n\n[Z]\nz=1\n",
       {{"ProxyType", std::nullopt}},
       "[A]\na=1\n\n[Z]\nz=1\n"},
      {"a group that is gone comes back",
       "[A]\na=1\n",
       {{"ProxyType", "ProxyType=0"}},
       "[A]\na=1\n\n[Proxy Settings]\nProxyType=0\n"},
      {"into an empty file", "", {{"httpProxy", "httpProxy[$d]"}}, "[Proxy Settings]\nhttpProxy[$d]\n"},
      {"localised entries and other groups stay",
       "[Proxy Settings]\nProxyType[de]=x\nProxyType=1\n\n[Other]\nProxyType=5\n",
       {{"ProxyType", "ProxyType=0"}},
       "[Proxy Settings]\nProxyType[de]=x\nProxyType=0\n\n[Other]\nProxyType=5\n"},
      {"every copy of the group is cleared, the last one gets the lines",
       "[Proxy Settings]\nProxyType=1\nb=2\n[Proxy Settings]\nz=1\nProxyType=1",
       {{"ProxyType", "ProxyType=0"}},
       "[Proxy Settings]\nb=2\n[Proxy Settings]\nProxyType=0\nz=1"},
      {"nothing to change",
       "[Proxy Settings]\nProxyType=0\n",
       {{"ProxyType", "ProxyType=0"}},
       "[Proxy Settings]\nProxyType=0\n"},
      {"a saved line that is no entry is dropped",
       "[Proxy Settings]\nProxyType=1\na=1\n",
       {{"ProxyType", "garbage"}},
       "[Proxy Settings]\na=1\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(with_group_lines(c.file, group, c.lines), c.want) << c.name;
}

TEST(kconfig_text, values_and_lines_use_kconfigs_escapes) {
  const std::pair<const char*, std::optional<std::string>> values[] = {
      {"k=plain", "plain"},
      {"k=\\slead and trail\\s", " lead and trail "},
      {"k=a\\\\b\\nc\\td\\re", "a\\b\nc\td\re"},
      {"k=\\x01ctl", "\001ctl"},
      {"k=list\\;kept\\,as is", "list\\;kept\\,as is"},
      {"k[$e]=$HOME/x", "$HOME/x"},
      {"  k  =  spaced  ", "spaced"},
      {"k[$d]", std::nullopt},
      {"# k=comment", std::nullopt},
  };
  for (const auto& [line, want] : values) EXPECT_EQ(kconfig_value(line), want) << line;

  for (std::string v : {"plain", " lead and trail ", "a\\b\nc\td\re", "\001ctl", "", "é=€"})
    EXPECT_EQ(kconfig_value(kconfig_line("k", v)), v) << kconfig_line("k", v);
}

}  // namespace
