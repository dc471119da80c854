/*
 * Exercises the path of an update package from archive to installed tree: name and link checks,
 * header parsing, extraction, the check of the unpacked tree, the swap with the old one, and the
 * rules on which installations may be replaced. Tests that touch the disk work in a Scratch folder
 * of their own, which is deleted afterwards. Archives are built in memory with Ustar, written to
 * the scratch folder and unpacked from there. The describe overloads turn results into text, so
 * tables can compare successes and exact error messages alike.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/test_ustar.hpp"
#include "updater/install.hpp"
#include "updater/tar.hpp"
#include "updater/updater.hpp"

namespace halvane::updater {
namespace {

namespace fs = std::filesystem;
using test::Ustar;

// An accepted but empty path comes out as "ok " with a trailing space, which the rows for "." and
// "./" in entry_paths rely on.
std::string describe(const result<fs::path>& r) { return r ? "ok " + r->string() : "error: " + r.error_text(); }
std::string describe(const result<void>& r) { return r ? "ok" : "error: " + r.error_text(); }

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A scratch directory: `work/dest` for unpacking, `work` itself must stay as it was.
struct Scratch {
  fs::path work;
  Scratch() {
    // mkdtemp overwrites the X's with the unique name, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/halvane-tar-XXXXXX";
    work = mkdtemp(t);
    fs::create_directory(work / "dest");
  }
  // Also runs when an ASSERT returns early from a test, so a failed run leaves no folder behind.
  ~Scratch() { fs::remove_all(work); }
  fs::path dest() const { return work / "dest"; }
  result<void> unpack(const std::string& archive) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before extract_tar opens it.
    std::ofstream(work / "p.tar", std::ios::binary) << archive;
    return extract_tar(work / "p.tar", dest());
  }
  // Names directly inside `work`, without descending. After an unpack this should be just dest and
  // p.tar; an entry such as ../evil that got through would add evil.
  std::set<std::string> outside() const {
    std::set<std::string> names;
    for (auto& e : fs::directory_iterator(work)) names.insert(e.path().filename());
    return names;
  }
};

TEST(tar, entry_paths) {
  // Empty and "." components vanish, while a ".." is refused even where the result would stay
  // inside: bin/../halvane would resolve to halvane and still fails.
  const std::pair<const char*, std::string> cases[] = {
      {"bin/halvane", "ok bin/halvane"},
      {"./bin/halvane", "ok bin/halvane"},
      {"bin//./halvane", "ok bin/halvane"},
      {"lib/", "ok lib"},
      {".", "ok "},
      {"./", "ok "},
      {"../evil", "error: the update package entry ../evil escapes the install tree"},
      {"bin/../../evil", "error: the update package entry bin/../../evil escapes the install tree"},
      {"bin/../halvane", "error: the update package entry bin/../halvane escapes the install tree"},
      {"/etc/passwd", "error: the update package entry /etc/passwd escapes the install tree"},
      {"", "error: the update package has an entry without a name"},
  };
  for (auto& [name, want] : cases) EXPECT_EQ(describe(entry_path(name)), want) << name;
}

TEST(tar, symlink_targets) {
  // Targets are resolved from the folder of the link. For a/b/c that folder is a/b, so ../../lib/x
  // climbs two levels to the root and lands on lib/x, whereas from the root-level entry top a
  // single ../x already leaves the tree.
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"lib/libx.so", "libx.so.1", true},
      {"lib/libx.so", "./libx.so.1", true},
      {"bin/halvane-lib", "../lib", true},
      {"a/b/c", "../../lib/x", true},
      {"top", "lib/x", true},
      {"top", "../x", false},
      {"lib/x", "../../x", false},
      {"lib/x", "/usr/lib/x", false},
      {"lib/x", "", false},
      {"a/b/c", "d/../../x", false},  // ".." after a name resolves through that name
      {"a/b/c", "../d/..", false},
  };
  for (auto& [entry, target, ok] : cases) {
    auto r = check_symlink(entry, target);
    EXPECT_EQ(r.ok(), ok) << entry << " -> " << target;
    // The text is read only when there is an error; a link accepted by mistake has already been
    // reported by the check above.
    if (!ok && !r.ok()) {
      EXPECT_EQ(r.error_text(),
                std::string("the update package link ") + entry + " -> " + target + " points outside the install tree");
    }
  }
}

TEST(tar, headers) {
  std::string good = Ustar().file("bin/halvane", "x", 04755).finish();
  // The span borrows the bytes of `good`, which therefore has to outlive it. Its fixed extent is
  // one block, so only the header is handed to the parser and not the content behind it.
  std::span<const std::uint8_t, tar_block> block(reinterpret_cast<const std::uint8_t*>(good.data()), tar_block);
  auto e = parse_tar_header(block);
  // Two layers are checked before use: the result says whether the block could be read, the
  // optional inside it whether the block describes an entry.
  ASSERT_TRUE(e.ok() && *e) << e.error_text();
  EXPECT_EQ((*e)->name, "bin/halvane");
  EXPECT_EQ((*e)->size, 1u);
  // The parser reports the mode as stored, set-id bit included; dropping that bit is left to
  // extraction, as unpacks_a_tree shows.
  EXPECT_EQ((*e)->mode, 04755u);

  // At 211 characters the path exceeds the 100-byte name field of a ustar header. It fits only
  // when split at the slash, with 120 characters in the 155-byte prefix field and 90 in the name,
  // and the parser has to join the two again.
  std::string long_name = std::string(120, 'd') + "/" + std::string(90, 'f');
  std::string split = Ustar().file(long_name, "").finish();
  auto l = parse_tar_header(
      std::span<const std::uint8_t, tar_block>(reinterpret_cast<const std::uint8_t*>(split.data()), tar_block));
  ASSERT_TRUE(l.ok() && *l);
  EXPECT_EQ((*l)->name, long_name);

  // A block of zeros marks the end of an archive, so it must give success with an empty optional
  // and not an error.
  std::string zero(tar_block, '\0');
  auto end = parse_tar_header(
      std::span<const std::uint8_t, tar_block>(reinterpret_cast<const std::uint8_t*>(zero.data()), tar_block));
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);

  // Parses a copy of the good header with one byte replaced. The inner lambda drops the parsed
  // entry and keeps only success or error, so that the describe overload for result<void> applies.
  auto mutate = [&](std::size_t at, char c) {
    std::string b = good.substr(0, tar_block);
    b[at] = c;
    return describe([&]() -> result<void> {
      auto r = parse_tar_header(
          std::span<const std::uint8_t, tar_block>(reinterpret_cast<const std::uint8_t*>(b.data()), tar_block));
      if (!r) return std::move(r).take_error();
      return success();
    }());
  };
  // Turning the b of bin into c raises the byte sum by one while the stored checksum stays the
  // same.
  EXPECT_EQ(mutate(0, 'c'), "error: the update package is not a tar archive");  // checksum no longer matches
  auto fifo = Ustar().entry("dev/fifo", '6', "", "", 0644).finish();
  Scratch s;
  EXPECT_EQ(describe(s.unpack(fifo)), "error: the update package entry dev/fifo has the unsupported type '6'");
  // A pax header can override the path of the entry that follows it, so skipping it silently could
  // unpack that entry under the wrong name.
  auto pax = Ustar().entry("PaxHeaders/x", 'x', "30 path=aaaaaaaaaaaaaaaaaaaaa\n", "", 0644).finish();
  EXPECT_EQ(describe(s.unpack(pax)), "error: the update package entry PaxHeaders/x has the unsupported type 'x'");
}

TEST(tar, unpacks_a_tree) {
  Scratch s;
  // Not a multiple of the 512-byte block: 136 full blocks and 368 bytes, so the last block carries
  // 144 bytes of padding that must not end up in the file.
  std::string big(70000, 'b');
  auto archive = Ustar()
                     .dir("./")
                     .dir("./bin", 0755)
                     .file("./bin/halvane", "#!/bin/sh\n", 04755)
                     .file("lib/libx.so.1", big)  // parent directory without its own entry
                     .symlink("lib/libx.so", "libx.so.1")
                     .hardlink("lib/libx.so.1.0", "lib/libx.so.1")
                     .dir("share/empty", 0700)
                     .finish();
  ASSERT_EQ(describe(s.unpack(archive)), "ok");
  EXPECT_EQ(read(s.dest() / "bin/halvane"), "#!/bin/sh\n");
  // perms::mask covers the set-id and sticky bits too, so equality with 0755 shows that the
  // leading 4 of 04755 is gone.
  EXPECT_EQ(fs::status(s.dest() / "bin/halvane").permissions() & fs::perms::mask,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);  // no set-id bit
  EXPECT_EQ(read(s.dest() / "lib/libx.so"), big);
  EXPECT_EQ(fs::read_symlink(s.dest() / "lib/libx.so"), "libx.so.1");
  // Compares file identity, not content, so a copy in place of the hard link would fail here.
  EXPECT_TRUE(fs::equivalent(s.dest() / "lib/libx.so.1.0", s.dest() / "lib/libx.so.1"));
  EXPECT_TRUE(fs::is_directory(s.dest() / "share/empty"));
  EXPECT_TRUE(check_tree(s.dest()).ok());
}

TEST(tar, refuses_hostile_or_broken_archives) {
  // Laid out as a 512-byte header, 2000 bytes of content padded to 2048, then the end marker.
  // Cutting at 1024 leaves a quarter of the padded content; cutting at 2560 keeps all of it but no
  // end block, and both count as truncated.
  const std::string full = Ustar().file("bin/halvane", std::string(2000, 'x')).finish();
  // Some rows combine entries that are harmless alone. The link lib -> real stays inside the tree
  // and is allowed, but lib/evil must not be written through it, and a hard link may not reach its
  // file through a link either.
  struct Case {
    const char* name;
    std::string archive;
    std::string want;
  } cases[] = {
      {"dot-dot", Ustar().file("bin/halvane", "ok").file("../evil", "x").finish(),
       "error: the update package entry ../evil escapes the install tree"},
      {"nested dot-dot", Ustar().file("bin/../../evil", "x").finish(),
       "error: the update package entry bin/../../evil escapes the install tree"},
      {"absolute", Ustar().file("/tmp/evil", "x").finish(),
       "error: the update package entry /tmp/evil escapes the install tree"},
      {"symlink out", Ustar().symlink("lib", "../").finish(),
       "error: the update package link lib -> ../ points outside the install tree"},
      {"absolute symlink", Ustar().symlink("lib", "/tmp").finish(),
       "error: the update package link lib -> /tmp points outside the install tree"},
      {"write through a symlink", Ustar().dir("real").symlink("lib", "real").file("lib/evil", "x").finish(),
       "error: the update package entry lib/evil passes through a non-directory"},
      {"hardlink out", Ustar().hardlink("passwd", "../evil").finish(),
       "error: the update package entry ../evil escapes the install tree"},
      {"hardlink through a symlink",
       Ustar().dir("real").file("real/f", "x").symlink("l", "real").hardlink("h", "l/f").finish(),
       "error: the update package link h => l/f does not name a file of the package"},
      {"hardlink to nothing", Ustar().hardlink("h", "missing").finish(),
       "error: the update package link h => missing does not name a file of the package"},
      {"same file twice", Ustar().file("a", "1").file("a", "2").finish(), "error: the update package holds a twice"},
      {"directory over a symlink", Ustar().symlink("lib", "x").dir("lib").finish(),
       "error: the update package holds lib twice"},
      {"truncated content", full.substr(0, 1024), "error: the update package is truncated"},
      {"no end block", full.substr(0, 512 + 2048), "error: the update package is truncated"},
      {"not tar", std::string(1024, 'z'), "error: the update package is not a tar archive"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row, so that what one archive leaves in dest cannot affect the next.
    Scratch s;
    EXPECT_EQ(describe(s.unpack(c.archive)), c.want) << c.name;
    EXPECT_EQ(s.outside(), (std::set<std::string>{"dest", "p.tar"})) << c.name;
  }
}

TEST(install, swap_exchanges_trees_and_checks_them) {
  Scratch s;
  // The two trees sit under different parents, so the swap cannot rely on their being siblings.
  fs::path root = s.work / "lib/halvane", tree = s.work / "new";
  fs::create_directories(root / "bin");
  std::ofstream(root / "bin/halvane") << "old";
  std::ofstream(root / "VERSION") << "old";
  fs::create_directories(tree / "bin");
  std::ofstream(tree / "VERSION") << "new";

  EXPECT_EQ(describe(check_tree(tree)), "error: the update package has no executable bin/halvane");
  // A new stream-created file has no execute bit, so check_tree has to give the same answer as for
  // the missing file until the permissions change below.
  std::ofstream(tree / "bin/halvane") << "#!/bin/sh\n";
  EXPECT_EQ(describe(check_tree(tree)), "error: the update package has no executable bin/halvane");
  fs::permissions(tree / "bin/halvane", fs::perms::owner_all);
  EXPECT_EQ(describe(check_tree(tree)), "ok");

  // Sets 0750 on the old root, unlike the 0755 a new folder gets under the usual umask of 022.
  // Finding 0750 on the root after the swap shows that the new tree takes over the old
  // permissions.
  fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_EQ(describe(swap_in(tree, root)), "ok");
  EXPECT_EQ(read(root / "VERSION"), "new");
  // The old version ends up where the new one was, so it is exchanged and not deleted.
  EXPECT_EQ(read(tree / "VERSION"), "old");
  EXPECT_EQ(fs::status(root).permissions() & fs::perms::mask,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);

  EXPECT_EQ(describe(swap_in(tree, s.work / "gone")),
            "error: this copy cannot update itself: " + (s.work / "gone").string() + " is not a folder");
}

// Creates the file without an execute bit. The rows that expect "ok" thus show that check_app_tree
// does not ask for one, unlike check_tree.
void put(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << p.filename().string();
}

// The link comes first and its target second. `to` is stored as written, so a relative target
// counts from the folder of the link and not from the scratch folder.
void ln(const fs::path& p, const char* to) {
  fs::create_directories(p.parent_path());
  fs::create_symlink(to, p);
}

// Executables laid out as users end up with them, and whether an update may
// replace the tree each belongs to.
TEST(install, only_a_tree_of_the_apps_own_may_be_replaced) {
  using Make = void (*)(const fs::path&);
  const std::string cannot = "error: this copy cannot update itself: ";
  struct Case {
    const char* name;
    const char* exe;  // relative to the scratch folder
    Make make;
    std::string want;  // WORK stands for the scratch folder
  } cases[] = {
      {"installed layout through the prefix's link", "local/bin/halvane",
       [](const fs::path& w) {
         // The executable resolves through the link to local/lib/halvane, so that folder is the
         // one judged, and other-tool beside the link in local/bin does not matter.
         put(w / "local/lib/halvane/bin/halvane");
         put(w / "local/lib/halvane/lib/libbundled.so.1");
         ln(w / "local/bin/halvane", "../lib/halvane/bin/halvane");
         put(w / "local/bin/other-tool");
         put(w / "local/share/applications/other.desktop");
       },
       "ok"},
      {"installed layout run directly", "usr/local/lib/halvane/bin/halvane",
       [](const fs::path& w) { put(w / "usr/local/lib/halvane/bin/halvane"); }, "ok"},
      {"a folder of its own", "opt/halvane/bin/halvane", [](const fs::path& w) { put(w / "opt/halvane/bin/halvane"); },
       "ok"},
      {"a folder of its own with bundled libraries", "opt/halvane/bin/halvane",
       [](const fs::path& w) {
         put(w / "opt/halvane/bin/halvane");
         put(w / "opt/halvane/lib/libbundled.so.1");
         ln(w / "opt/halvane/lib/libbundled.so", "libbundled.so.1");
       },
       "ok"},
      {"copied into a shared prefix", "local/bin/halvane",
       [](const fs::path& w) {
         // Both share and include hold files of others, and the expected message is fixed to
         // include, so it must not vary with the order in which the file system lists them.
         put(w / "local/bin/halvane");
         put(w / "local/share/applications/other.desktop");
         put(w / "local/include/other.h");
       },
       cannot + "WORK/local/include is not Halvane's own"},
      {"another program beside it", "local/bin/halvane",
       [](const fs::path& w) {
         put(w / "local/bin/halvane");
         put(w / "local/bin/other-tool");
       },
       cannot + "WORK/local/bin/other-tool is not Halvane's own"},
      {"a folder in lib", "local/bin/halvane",
       [](const fs::path& w) {
         put(w / "local/bin/halvane");
         // Library files and links directly in lib are accepted in the rows above, but a folder
         // there is not.
         put(w / "local/lib/python3/site.py");
       },
       cannot + "WORK/local/lib/python3 is not Halvane's own"},
      {"a hidden file", "opt/halvane/bin/halvane",
       [](const fs::path& w) {
         put(w / "opt/halvane/bin/halvane");
         put(w / "opt/halvane/.keep");
       },
       cannot + "WORK/opt/halvane/.keep is not Halvane's own"},
      {"a file named lib", "opt/halvane/bin/halvane",
       [](const fs::path& w) {
         put(w / "opt/halvane/bin/halvane");
         put(w / "opt/halvane/lib");
       },
       cannot + "WORK/opt/halvane/lib is not Halvane's own"},
      {"bin is a link into a shared folder", "opt/halvane/bin/halvane",
       [](const fs::path& w) {
         // The link at bin is followed before the root is worked out, so the complaint names the
         // shared folder and not opt/halvane.
         put(w / "shared/bin/halvane");
         put(w / "shared/bin/other-tool");
         fs::create_directories(w / "opt/halvane");
         ln(w / "opt/halvane/bin", "../../shared/bin");
       },
       cannot + "WORK/shared/bin/other-tool is not Halvane's own"},
      {"named halvane but not under lib", "share/halvane/bin/halvane",
       [](const fs::path& w) {
         put(w / "share/halvane/bin/halvane");
         put(w / "share/halvane/notes.txt");
       },
       cannot + "WORK/share/halvane/notes.txt is not Halvane's own"},
      {"run from a build folder", "build/bin/halvane",
       [](const fs::path& w) {
         put(w / "build/bin/halvane");
         put(w / "build/CMakeCache.txt");
       },
       cannot + "WORK/build/CMakeCache.txt is not Halvane's own"},
      {"gone", "gone/bin/halvane", [](const fs::path&) {}, cannot + "the folder it runs from is unknown"},
  };
  for (const auto& c : cases) {
    Scratch s;
    c.make(s.work);
    std::string want = c.want;
    // Replaces the first WORK only, which is enough because no expected text holds it twice; the 4
    // is its length.
    if (auto at = want.find("WORK"); at != std::string::npos) want.replace(at, 4, s.work.string());
    // Runs the two steps in sequence: installed_root_of derives the root from the executable, and
    // check_app_tree then judges that root. Where the executable is gone, the answer equals the
    // one for an empty root below.
    EXPECT_EQ(describe(check_app_tree(installed_root_of(s.work / c.exe))), want) << c.name;
  }

  // Paths that name no tree of the app, whatever is on disk.
  Scratch s;
  // These roots go straight to check_app_tree, without installed_root_of to resolve links first. A
  // root that is itself a link is then refused even though it leads to a folder, and so is a bin
  // that is a link.
  put(s.work / "lib/halvane/bin/other");
  ln(s.work / "app", "lib/halvane");
  put(s.work / "real/bin/halvane");
  fs::create_directory(s.work / "linked");
  ln(s.work / "linked/bin", "../real/bin");
  const std::pair<fs::path, std::string> paths[] = {
      {"", cannot + "the folder it runs from is unknown"},
      {"lib/halvane", cannot + "the folder it runs from is unknown"},
      {s.work / "lib/halvane", cannot + "no program at " + (s.work / "lib/halvane/bin/halvane").string()},
      {s.work / "app", cannot + (s.work / "app").string() + " is not a folder"},
      {s.work / "linked", cannot + (s.work / "linked/bin").string() + " is not Halvane's own"},
  };
  for (const auto& [root, want] : paths) EXPECT_EQ(describe(check_app_tree(root)), want) << root;
}

TEST(install, trees_the_package_manager_owns_by_place) {
  // Everything at or below /usr counts, except /usr/local. Dots are resolved first, so
  // /usr/local/../lib/halvane is managed and /usr/../opt/halvane is not. Whole components are
  // compared, which keeps /usr/localhost managed and /usrlocal not; case matters, and relative or
  // empty paths do not count.
  const std::pair<const char*, bool> cases[] = {
      {"/usr/lib/halvane", true},
      {"/usr", true},
      {"/usr/", true},
      {"/usr/share/halvane", true},
      {"/usr/lib/x86_64-linux-gnu/halvane", true},
      {"/usr/./lib/halvane", true},
      {"/opt/../usr/lib/halvane", true},
      {"//usr/lib/halvane", true},
      {"/usr/local/lib/halvane", false},
      {"/usr/local", false},
      {"/usr/localhost/lib/halvane", true},
      {"/usr/../opt/halvane", false},
      {"/usr/local/../lib/halvane", true},
      {"/usrlocal/lib/halvane", false},
      {"/home/u/.local/lib/halvane", false},
      {"/home/u/usr/lib/halvane", false},
      {"/opt/halvane", false},
      {"/USR/lib/halvane", false},
      {"usr/lib/halvane", false},
      {"", false},
  };
  for (const auto& [root, managed] : cases) EXPECT_EQ(package_managed(root), managed) << root;
  EXPECT_EQ(describe(check_installable("/usr/lib/halvane")),
            "error: Updates for this installation come from your package manager");
}

TEST(install, staging_lives_beside_the_root_and_is_removed) {
  Scratch s;
  fs::path root = s.work / "app";
  fs::create_directory(root);
  fs::path dir;
  {
    // Owned by the inner block, whose end destroys it and with it the folder on disk.
    auto staging = Staging::create(root);
    ASSERT_TRUE(staging.ok()) << staging.error_text();
    // Copied out because `staging` no longer exists when the removal is checked.
    dir = staging->dir();
    EXPECT_EQ(dir.parent_path(), s.work);
    EXPECT_TRUE(dir.filename().string().starts_with(".app.update-"));
    // Puts something into the staging area, so that removing an empty folder would not be enough.
    fs::create_directories(staging->tree() / "bin");
  }
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace halvane::updater
