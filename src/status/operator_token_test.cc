// The operator station's gatekeepers on their own: the token and its file,
// the cookie, the Origin of a POST, and which script names lead to a script
// inside the directory.
#include "status/operator_token.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "status/operator_api.h"
#include "status/operator_scripts.h"

namespace status {
namespace {

// Writes `text`, then sets `mode` with chmod, so the file's permission bits are exactly `mode`
// whatever the umask is. It returns `path` so a call can go straight into fromFile.
std::string writeFile(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

// Each case gets its own file, named after the case, in a fresh directory. An accepted file must
// yield its first line as the token: the second line is ignored and the "\r" of a CRLF ending is
// not part of the token. A refused file must give a single-line error that holds the case's phrase
// and never the token. Any group or other bit is refused, read or write, while an owner-only 0400
// file is accepted.
TEST(OperatorToken, FileMustBeTheOwnersAlone) {
  const std::string dir = testsupport::makeTempDir("vrk-token");
  const std::string good = "0123456789abcdef-secret";
  struct Case {
    std::string name, text;
    mode_t mode;
    bool ok;
    // A fragment the error must contain. It is only looked at when `ok` is false.
    std::string error;  // part of the one line
  } cases[] = {
      {"plain", good + "\nsecond line\n", 0600, true, ""},
      {"crlf", good + "\r\n", 0400, true, ""},
      {"group-readable", good + "\n", 0640, false, "others than its owner"},
      {"world-readable", good + "\n", 0604, false, "others than its owner"},
      {"group-writable", good + "\n", 0620, false, "others than its owner"},
      {"short", "abc\n", 0600, false, "16 to 4096"},
      {"empty-first-line", "\n" + good + "\n", 0600, false, "16 to 4096"},
      {"long", std::string(5000, 'x') + "\n", 0600, false, "16 to 4096"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    auto token = OperatorToken::fromFile(writeFile(dir + "/" + c.name, c.text, c.mode), error);
    EXPECT_EQ(token.has_value(), c.ok) << error;
    if (token) {
      // The token plus one character, and the token without its first character, must both fail: a
      // prefix or extension of the token never passes.
      EXPECT_TRUE(token->matches(good));
      EXPECT_FALSE(token->matches(good + "x"));
      EXPECT_FALSE(token->matches(good.substr(1)));
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      // Refusals quote the file's problem, never its contents, so the token cannot reach a log
      // through the error line.
      EXPECT_EQ(error.find(good), std::string::npos) << "the token leaked: " << error;
    }
  }
  std::string error;
  // A missing path is refused; its error text is not checked here. The directory itself must be
  // refused as "not a regular file".
  EXPECT_FALSE(OperatorToken::fromFile(dir + "/none", error));
  EXPECT_FALSE(OperatorToken::fromFile(dir, error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

// Random tokens are 64 lowercase hex digits and differ between calls. The empty string never
// matches. The cookie differs from the token: the token itself does not pass as a cookie, and a
// second token object refuses the first one's cookie.
TEST(OperatorToken, RandomTokensAndCookies) {
  OperatorToken a = OperatorToken::random(), b = OperatorToken::random();
  EXPECT_EQ(a.text().size(), 64u);
  EXPECT_EQ(a.text().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a.text(), b.text());
  EXPECT_TRUE(a.matches(a.text()));
  EXPECT_FALSE(a.matches(b.text()));
  EXPECT_FALSE(a.matches(""));
  // The cookie is not the token and does not open another process's station.
  EXPECT_NE(a.cookieValue(), a.text());
  EXPECT_TRUE(a.matchesCookie(a.cookieValue()));
  EXPECT_FALSE(a.matchesCookie(a.text()));
  EXPECT_FALSE(b.matchesCookie(a.cookieValue()));
  EXPECT_FALSE(a.matchesCookie(""));
}

// The Bearer scheme is matched without regard to case, and spaces around the token are dropped.
// Another scheme, or no token at all, gives "". cookieOf matches the whole cookie name only, never
// as a prefix or suffix of another name. Two empty strings do not count as equal, so an empty
// token or cookie can never pass a check.
TEST(OperatorToken, HeadersAreRead) {
  EXPECT_EQ(bearerToken("Bearer abc"), "abc");
  EXPECT_EQ(bearerToken("bearer  abc "), "abc");
  EXPECT_EQ(bearerToken("Basic abc"), "");
  EXPECT_EQ(bearerToken("Bearer"), "");
  EXPECT_EQ(bearerToken(""), "");
  EXPECT_EQ(cookieOf("a=1; vrk_operator=xyz; b=2", "vrk_operator"), "xyz");
  EXPECT_EQ(cookieOf("vrk_operator=xyz", "vrk_operator"), "xyz");
  EXPECT_EQ(cookieOf("xvrk_operator=xyz", "vrk_operator"), "");
  EXPECT_EQ(cookieOf("vrk_operatorx=xyz", "vrk_operator"), "");
  EXPECT_EQ(cookieOf("", "vrk_operator"), "");
  EXPECT_TRUE(equalInConstantTime("abc", "abc"));
  EXPECT_FALSE(equalInConstantTime("abc", "abd"));
  EXPECT_FALSE(equalInConstantTime("abc", "abcd"));
  EXPECT_FALSE(equalInConstantTime("", ""));
}

// The Origin must be the scheme and Host the page is served under, compared without regard to
// case, with https exactly when tls is set. "null" and foreign origins are refused. A missing
// Origin is allowed only when the request is not authorised by cookie, which is the case of a
// script sending the token in a header.
TEST(OperatorToken, PostsComeFromThePageItself) {
  struct Case {
    std::string origin, host;
    bool tls, byCookie, ok;
  } cases[] = {
      {"http://127.0.0.1:8765", "127.0.0.1:8765", false, true, true},
      {"HTTP://LOCALHOST:8765", "localhost:8765", false, true, true},
      {"https://ops:8443", "ops:8443", true, true, true},
      {"http://ops:8443", "ops:8443", true, true, false},  // not the scheme it is served over
      {"http://evil.example", "127.0.0.1:8765", false, true, false},
      {"http://evil.example", "127.0.0.1:8765", false, false, false},
      {"null", "127.0.0.1:8765", false, true, false},
      {"", "127.0.0.1:8765", false, false, true},  // a script with the token itself
      {"", "127.0.0.1:8765", false, true, false},  // a cookie without an Origin
  };
  for (const Case& c : cases) {
    EXPECT_EQ(postOriginAllowed(c.origin, c.host, c.tls, c.byCookie), c.ok)
        << c.origin << " " << c.host;
  }
}

// The tree holds a script in a subdirectory with an upper-case extension, a non-script, and a file
// outside the directory. It also holds links that stay inside, that leave the directory as a file
// or as a directory, that dangle, and that loop back to the root. list() gives only the three
// names that lead to scripts inside, in sorted order, and lists nothing through the loop link.
TEST(ScriptDirectory, OnlyScriptsInsideAreFound) {
  const std::string base = testsupport::makeTempDir("vrk-scripts");
  const std::string dir = base + "/scripts", outside = base + "/outside";
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((dir + "/sub").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  writeFile(dir + "/a.vrk", "message(1)\n", 0600);
  writeFile(dir + "/sub/b.VRF", "", 0600);
  writeFile(dir + "/notes.txt", "", 0600);
  writeFile(outside + "/x.vrk", "", 0600);
  ASSERT_EQ(::symlink("a.vrk", (dir + "/in.vrk").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/x.vrk").c_str(), (dir + "/out.vrk").c_str()), 0);
  ASSERT_EQ(::symlink(outside.c_str(), (dir + "/outdir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.vrk", (dir + "/dangling.vrk").c_str()), 0);
  ASSERT_EQ(::symlink(dir.c_str(), (dir + "/sub/loop").c_str()), 0);

  ScriptDirectory scripts(dir);
  ASSERT_TRUE(scripts.ok()) << scripts.error();
  EXPECT_EQ(scripts.list(), (std::vector<std::string>{"a.vrk", "in.vrk", "sub/b.VRF"}));

  // A ".." component counts as outside even when it lands back inside. So do absolute paths,
  // backslashes, an embedded NUL, the empty name and a name over 2000 characters. A link that
  // leaves the directory or dangles is also outside. A name that does not exist is kMissing, even
  // under a missing directory. A directory, or a file without a script extension, is kNotScript.
  struct Case {
    std::string name;
    ScriptVerdict verdict;
  } cases[] = {
      {"a.vrk", ScriptVerdict::kFound},
      {"sub/b.VRF", ScriptVerdict::kFound},
      {"in.vrk", ScriptVerdict::kFound},
      {"sub/loop/a.vrk", ScriptVerdict::kFound},  // a link that stays inside
      {"../outside/x.vrk", ScriptVerdict::kOutside},
      {"sub/../a.vrk", ScriptVerdict::kOutside},
      {"..", ScriptVerdict::kOutside},
      {outside + "/x.vrk", ScriptVerdict::kOutside},
      {dir + "/a.vrk", ScriptVerdict::kOutside},  // absolute, even inside
      {"out.vrk", ScriptVerdict::kOutside},
      {"outdir/x.vrk", ScriptVerdict::kOutside},
      {"dangling.vrk", ScriptVerdict::kOutside},
      {"sub\\..\\a.vrk", ScriptVerdict::kOutside},
      {std::string("a.vrk\0x", 7), ScriptVerdict::kOutside},
      {"", ScriptVerdict::kOutside},
      {std::string(2000, 'a') + ".vrk", ScriptVerdict::kOutside},
      {"missing.vrk", ScriptVerdict::kMissing},
      {"nodir/missing.vrk", ScriptVerdict::kMissing},
      {"notes.txt", ScriptVerdict::kNotScript},
      {"sub", ScriptVerdict::kNotScript},
  };
  for (const Case& c : cases) {
    std::string path;
    EXPECT_EQ(static_cast<int>(scripts.resolve(c.name, path)), static_cast<int>(c.verdict))
        << c.name;
    if (c.verdict == ScriptVerdict::kFound) {
      // A found script's path must begin with root() followed by a slash.
      EXPECT_EQ(path.compare(0, scripts.root().size() + 1, scripts.root() + "/"), 0) << path;
    }
  }
  // A root that does not exist, and a root that is a regular file, both leave the directory not
  // ok.
  EXPECT_FALSE(ScriptDirectory(base + "/none").ok());
  EXPECT_FALSE(ScriptDirectory(dir + "/a.vrk").ok());
}

}  // namespace
}  // namespace status
