// Taking the program (or graft's programs and skills) out of release
// archives built in the test; one small archive per refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/tools/archive.hpp"
#include "tests/unit/tools/archive_builder.hpp"

namespace kestrun::tools {
namespace {

using tools_test::file;
using tools_test::folder;
using tools_test::hard_link;
using tools_test::Member;
using tools_test::symlink;

// The asset for archives made by tar_gz. The kind is fixed here, so a test has to pair this helper
// with that builder; graft tests pass their own wanted name.
ReleaseAsset tar_asset(std::string wanted = "rtk") {
  return {"https://example.invalid/a.tar.gz", "", std::move(wanted), 0, ArchiveKind::TarGz};
}
// The counterpart for zip_of. The default name ends in .exe, so the program member in the archive
// has to be called rtk.exe as well.
ReleaseAsset zip_asset(std::string wanted = "rtk.exe") {
  return {"https://example.invalid/a.zip", "", std::move(wanted), 0, ArchiveKind::Zip};
}

// Makes n - 1 filler files and puts the program last, so an unpacker has to get past every filler
// to reach it. With n = 16 that is file1.txt to file15.txt and then the program; n = 1 gives the
// program alone.
std::vector<Member> plain_members(std::size_t n, const std::string& program) {
  std::vector<Member> members;
  for (std::size_t i = 1; i < n; ++i)
    members.push_back(file("file" + std::to_string(i) + ".txt", "other " + std::to_string(i)));
  members.push_back(file(program, "the program"));
  return members;
}

// Turns a result into one string, so a table case that unexpectedly unpacks shows up as
// "(unpacked)" against the expected message instead of reading an error that is not there.
std::string error_of(const Result<std::string>& r) {
  return r ? "(unpacked)" : r.error();
}

// The length limit is pinned from both sides: 64 characters pass and 65 do not. The bytes c3 a9
// are valid UTF-8, so that case shows that a correctly encoded letter outside ASCII is refused
// too.
TEST(ToolsArchive, PlainNames) {
  struct Case {
    std::string name;
    bool plain;
  } cases[] = {
      {"rtk", true},
      {"graft.exe", true},
      {"a+b-c_d.1", true},
      {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},
      {"", false},
      {".hidden", false},
      {"a b", false},
      {"dir/rtk", false},
      {"caf\xc3\xa9", false},
      {"a:b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_name(c.name), c.plain) << c.name;
}

// Covers the strict unpacker, where one unwanted member fails the whole archive even when the
// program itself is present.
TEST(ToolsArchive, SingleProgramFromTar) {
  // Sixteen plain regular members, the program among them: unpacked.
  auto sixteen = unpack_single_program(tools_test::tar_gz(plain_members(16, "rtk")), tar_asset());
  // ASSERT rather than EXPECT, because the next line dereferences the result and must not run on
  // an error.
  ASSERT_TRUE(sixteen) << sixteen.error();
  EXPECT_EQ(*sixteen, "the program");

  // A later member of the same name wins.
  auto twice = unpack_single_program(
      tools_test::tar_gz({file("rtk", "first"), file("rtk", "second")}), tar_asset());
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(*twice, "second");

  // XOR with a non-zero value always changes a byte, so two neighbouring bytes in the middle are
  // sure to differ from what gzip wrote, while the start of the archive stays intact.
  std::string corrupt = tools_test::tar_gz({file("rtk", std::string(4096, 'x'))});
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt[corrupt.size() / 2 + 1] ^= 0x55;

  // Messages are compared in full, including the member name as the archive stores it: the folder
  // is added as "dir" but reported as "dir/", since the tar writer ends folder names with a slash.
  // The link after the program shows that finding the program does not end the checks. The size
  // case is 64 * 1024 * 1024 + 1 = 67108865 bytes, and an archive without members is still well
  // formed, so it fails for lacking the program.
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  } cases[] = {
      {"a seventeenth member", tools_test::tar_gz(plain_members(17, "rtk")),
       "pacote com mais de 16 entradas"},
      {"a symbolic link", tools_test::tar_gz({symlink("rtk", "/bin/sh")}),
       "o pacote traz algo que não é um arquivo comum: rtk"},
      {"a hard link", tools_test::tar_gz({file("other", "x"), hard_link("rtk", "other")}),
       "o pacote traz algo que não é um arquivo comum: rtk"},
      {"a folder", tools_test::tar_gz({folder("dir"), file("dir/rtk", "x")}),
       "o pacote traz algo que não é um arquivo comum: dir/"},
      {"a member in a folder", tools_test::tar_gz({file("dir/rtk", "x")}),
       "nome recusado no pacote: dir/rtk"},
      {"a link after the program", tools_test::tar_gz({file("rtk", "x"), symlink("z", "rtk")}),
       "o pacote traz algo que não é um arquivo comum: z"},
      {"a program of 64 MiB + 1",
       tools_test::tar_gz({Member{"rtk", "", Member::Type::File, 67108865}}),
       "rtk passa de 67108864 bytes"},
      {"no program", tools_test::tar_gz({file("README", "x")}), "rtk não está no pacote"},
      {"an empty archive", tools_test::tar_gz({}), "rtk não está no pacote"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(unpack_single_program(c.archive, tar_asset())), c.error) << c.what;

  // Only the prefix is compared for input that cannot be read as an archive, which leaves the rest
  // of the message free to vary.
  for (const std::string& bad : {corrupt, std::string("not gzip at all"), std::string()}) {
    const std::string error = error_of(unpack_single_program(bad, tar_asset()));
    EXPECT_TRUE(error.starts_with("pacote inválido: ")) << error;
  }
}

// The accepting side of the limit: 64 * 1024 * 1024 = 67108864 bytes pass, one more is refused in
// the test above. The archive is small because the zeros compress well, but the unpacked string
// really holds 64 MiB.
TEST(ToolsArchive, AProgramOfExactlyTheLimitIsTaken) {
  auto exact = unpack_single_program(
      tools_test::tar_gz({Member{"rtk", "", Member::Type::File, 67108864}}), tar_asset());
  ASSERT_TRUE(exact) << exact.error();
  EXPECT_EQ(exact->size(), 67108864u);
}

TEST(ToolsArchive, SingleProgramFromZip) {
  auto ok = unpack_single_program(tools_test::zip_of(plain_members(16, "rtk.exe")), zip_asset());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(*ok, "the program");

  // Seventeen members, the first a link: the count is refused before any
  // member is looked at.
  std::vector<Member> seventeen = plain_members(16, "rtk.exe");
  seventeen.insert(seventeen.begin(), symlink("link", "/etc/passwd"));

  // The byte ff never occurs in UTF-8, and that message leaves out the member name. Folder and
  // symbolic link get the same wording as in the tar cases, so both formats have to report alike.
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  } cases[] = {
      {"seventeen members", tools_test::zip_of(seventeen), "pacote com mais de 16 entradas"},
      {"a name that is not UTF-8", tools_test::zip_of({file("rtk\xff.exe", "x")}),
       "nome inválido no pacote"},
      {"a symbolic link", tools_test::zip_of({symlink("rtk.exe", "/bin/sh")}),
       "o pacote traz algo que não é um arquivo comum: rtk.exe"},
      {"a folder", tools_test::zip_of({folder("bin/")}),
       "o pacote traz algo que não é um arquivo comum: bin/"},
      {"a member in a folder", tools_test::zip_of({file("bin/rtk.exe", "x")}),
       "nome recusado no pacote: bin/rtk.exe"},
      {"no program", tools_test::zip_of({file("README", "x")}), "rtk.exe não está no pacote"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(error_of(unpack_single_program(c.archive, zip_asset())), c.error) << c.what;

  // The text starts with the signature of a zip member but has no central directory, so it looks
  // like a zip at first and still cannot be opened.
  const std::string error = error_of(unpack_single_program("PK\x03\x04 broken", zip_asset()));
  EXPECT_TRUE(error.starts_with("pacote inválido: ")) << error;
}

// Three outcomes are told apart. Take strips at most one leading folder and gives the path to
// install; Skip is for well-formed names that are not wanted, such as a README or two folders
// above bin; Refuse is for malformed names: a dot-dot, an empty component, a colon, a backslash, a
// leading slash or a dot after the first component. A leading "./" is accepted.
TEST(ToolsArchive, GraftArchivePaths) {
  using Kind = GraftPath::Kind;
  // Exactly 64 characters, the longest file name taken; the case that adds one more "g" makes 65
  // and is skipped.
  const std::string long_name(64, 'g');
  struct Case {
    std::string member;
    Kind kind;
    std::string install;
  } cases[] = {
      {"graft-linux-x86_64/bin/graft", Kind::Take, "bin/graft"},
      {"bin/graft", Kind::Take, "bin/graft"},
      {"./bin/graft", Kind::Take, "bin/graft"},
      {"top/share/graft/integrations/standard/skills/recall/SKILL.md", Kind::Take,
       "skills/recall/SKILL.md"},
      {"share/graft/integrations/standard/skills/recall/SKILL.md", Kind::Take,
       "skills/recall/SKILL.md"},
      {"top/bin/" + long_name, Kind::Take, "bin/" + long_name},
      {"top/bin/" + long_name + "g", Kind::Skip, ""},
      {"graft-linux-x86_64/README.md", Kind::Skip, ""},
      {"top/bin/.hidden", Kind::Skip, ""},
      {"top/bin/a b", Kind::Skip, ""},
      {"top/viewer/index.html", Kind::Skip, ""},
      {"top/bin/sub/graft", Kind::Skip, ""},
      {"top/share/graft/integrations/standard/skills/recall/README.md", Kind::Skip, ""},
      {"top/share/graft/integrations/standard/skills/.x/SKILL.md", Kind::Skip, ""},
      {"a/b/bin/graft", Kind::Skip, ""},
      {"bin/../graft", Kind::Refuse, ""},
      {"bin//graft", Kind::Refuse, ""},
      {"C:graft", Kind::Refuse, ""},
      {"bin\\graft", Kind::Refuse, ""},
      {"/bin/graft", Kind::Refuse, ""},
      {"top/./bin/graft", Kind::Refuse, ""},
  };
  for (const auto& c : cases) {
    // The install path is checked for every kind, so Skip and Refuse must leave it empty.
    const GraftPath got = graft_archive_path(c.member);
    EXPECT_EQ(got.kind, c.kind) << c.member;
    EXPECT_EQ(got.install_path, c.install) << c.member;
  }
}

TEST(ToolsArchive, GraftFromTar) {
  const std::string skill = "share/graft/integrations/standard/skills/recall/SKILL.md";
  // Unlike the single-program unpacker, this one lets folders and unneeded files pass. Of the
  // seven members only two come out, under their install paths without the top folder; the README,
  // the hidden file and the name with a space are dropped without an error.
  auto files = unpack_graft_archive(
      tools_test::tar_gz({folder("graft-linux-x86_64"), folder("graft-linux-x86_64/bin"),
                          file("graft-linux-x86_64/bin/graft", "program"),
                          file("graft-linux-x86_64/README.md", "read me"),
                          file("graft-linux-x86_64/" + skill, "skill text"),
                          file("graft-linux-x86_64/bin/.hidden", "h"),
                          file("graft-linux-x86_64/bin/a b", "s")}),
      tar_asset("graft"));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files,
            (InstallFiles{{"bin/graft", "program"}, {"skills/recall/SKILL.md", "skill text"}}));

  // No member limit, but at most 32 useful files.
  std::vector<Member> many;
  // 100 skipped documents and 32 programs make 132 members, far above the 16 allowed for a single
  // program, yet only the 32 count towards the limit.
  for (int i = 0; i < 100; ++i) many.push_back(file("top/doc" + std::to_string(i), "d"));
  for (int i = 0; i < 32; ++i) many.push_back(file("top/bin/p" + std::to_string(i), "p"));
  auto thirty_two = unpack_graft_archive(tools_test::tar_gz(many), tar_asset("graft"));
  ASSERT_TRUE(thirty_two) << thirty_two.error();
  EXPECT_EQ(thirty_two->size(), 32u);
  // Added after the passing check, since the same list serves as the refused case below with its
  // 33rd useful file.
  many.push_back(file("top/bin/one-more", "p"));

  // One bad member is enough to refuse the archive. In the hard link case the target top/x would
  // merely be skipped, but the link is an error. The size message names the member by its path in
  // the archive, not by its install path.
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  } cases[] = {
      {"a thirty-third useful file", tools_test::tar_gz(many),
       "pacote com mais de 32 arquivos úteis"},
      {"a dot-dot path", tools_test::tar_gz({file("bin/../graft", "x")}),
       "nome recusado no pacote: bin/../graft"},
      {"an empty component", tools_test::tar_gz({file("bin//graft", "x")}),
       "nome recusado no pacote: bin//graft"},
      {"a drive prefix", tools_test::tar_gz({file("C:graft", "x")}),
       "nome recusado no pacote: C:graft"},
      {"a backslash", tools_test::tar_gz({file("bin\\graft", "x")}),
       "nome recusado no pacote: bin\\graft"},
      {"a symbolic link", tools_test::tar_gz({symlink("top/bin/graft", "/bin/sh")}),
       "o pacote traz algo que não é um arquivo comum: top/bin/graft"},
      {"a hard link", tools_test::tar_gz({file("top/x", "x"), hard_link("top/bin/graft", "top/x")}),
       "o pacote traz algo que não é um arquivo comum: top/bin/graft"},
      {"a program of 64 MiB + 1",
       tools_test::tar_gz({Member{"top/bin/graft", "", Member::Type::File, 67108865}}),
       "top/bin/graft passa de 67108864 bytes"},
  };
  for (const auto& c : cases) {
    // error_of takes a Result of a string and this call returns a set of files, so the same
    // fallback text is written out here.
    auto r = unpack_graft_archive(c.archive, tar_asset("graft"));
    EXPECT_EQ(r ? "(unpacked)" : r.error(), c.error) << c.what;
  }
}

// The zip route follows the same path rules, with the .exe name kept in the install path.
TEST(ToolsArchive, GraftFromZip) {
  auto files = unpack_graft_archive(
      tools_test::zip_of({folder("graft-windows/"), folder("graft-windows/bin/"),
                          file("graft-windows/bin/graft.exe", "program"),
                          file("graft-windows/README.md", "r")}),
      zip_asset("graft.exe"));
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files, (InstallFiles{{"bin/graft.exe", "program"}}));

  // The literal with e9 is split in two because "f" is a hex digit and would otherwise be read as
  // part of the escape. In UTF-8, e9 opens a three-byte sequence, so a plain "f" after it makes
  // the name invalid.
  struct Case {
    const char* what;
    std::string archive;
    std::string error;
  } cases[] = {
      {"a name that is not UTF-8",
       tools_test::zip_of({file("top/bin/gr\xe9"
                                "ft",
                                "x")}),
       "nome inválido no pacote"},
      {"a symbolic link", tools_test::zip_of({symlink("top/bin/graft.exe", "/bin/sh")}),
       "o pacote traz algo que não é um arquivo comum: top/bin/graft.exe"},
      {"a backslash", tools_test::zip_of({file("bin\\graft.exe", "x")}),
       "nome recusado no pacote: bin\\graft.exe"},
  };
  for (const auto& c : cases) {
    auto r = unpack_graft_archive(c.archive, zip_asset("graft.exe"));
    EXPECT_EQ(r ? "(unpacked)" : r.error(), c.error) << c.what;
  }
}

}  // namespace
}  // namespace kestrun::tools
