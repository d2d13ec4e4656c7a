// The TOML editor on files written the way operators and other tools write them: every original
// line survives, the result parses (toml++ and, on the host, Python's tomllib), and it holds the
// original values plus exactly the additions.
#include "gateway/toml_doc.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "gateway/config.h"
#include "testing/fuzz.h"
#include "testing/temp_dir.h"

namespace kestrun::gateway {
namespace {

using kestrun::testing::lines_of;

// Walks `big` once and moves `i` on each byte that matches the next one wanted, so "ac" is found
// in "abc" but not in "cab". An empty `small` is found in any text. The comparison is by byte, so
// an umlaut counts as its separate UTF-8 bytes.
bool subsequence(std::string_view small, std::string_view big) {
  std::size_t i = 0;
  for (char c : big) {
    if (i < small.size() && small[i] == c) ++i;
  }
  return i == small.size();
}

// Every original line, in order, is a line of the result, or (edited inside "{...}") a result
// line that holds all of its bytes in order.
::testing::AssertionResult keeps_every_line(std::string_view original, std::string_view result) {
  auto before = lines_of(original), after = lines_of(result);
  // `j` is shared by all the original lines and only moves forward. A line found out of order
  // therefore counts as lost, and a line that occurs twice in the original needs two lines in the
  // result.
  std::size_t j = 0;
  for (const auto& line : before) {
    // The looser match is open only to lines with "{", because an addition to an inline table has
    // to change the line it is written on. `driver = {}` may become `driver = { zvt = 1 }`, but a
    // line without a brace must come back byte for byte.
    while (j < after.size() && after[j] != line &&
           !(line.find('{') != std::string::npos && subsequence(line, after[j]))) {
      ++j;
    }
    if (j == after.size()) return ::testing::AssertionFailure() << "lost line: " << line;
    // Uses up the matched line, so the next original line cannot claim it again.
    ++j;
  }
  return ::testing::AssertionSuccess();
}

// Leaf values by dotted path; empty tables count as leaves.
void flatten(const toml::node& node, const std::string& path,
             std::map<std::string, std::string>& out) {
  // Only tables are descended into. An array is one leaf holding its whole printed text, so a
  // change to any element shows up as a changed value at the array's path.
  if (const toml::table* t = node.as_table()) {
    // An empty table has no leaf below it to show that it exists, so it is recorded itself and
    // losing it makes the maps differ. The root is exempt: an empty text gives an empty map.
    if (t->empty() && !path.empty()) out[path] = "{}";
    for (const auto& [k, v] : *t) {
      flatten(v, path.empty() ? std::string(k.str()) : path + "." + std::string(k.str()), out);
    }
    return;
  }
  // Without format flags toml++ prints strings as basic strings, so `'a'` and `"a"` give the same
  // leaf. What is compared is the value and not the way the file spells it; the spelling is the
  // concern of keeps_every_line.
  std::ostringstream os;
  os << toml::toml_formatter(node, toml::format_flags::none);
  out[path] = std::string(node.is_array() ? "array " : "") + os.str();
}

std::map<std::string, std::string> leaves(std::string_view text) {
  auto parsed = read_toml(text);
  // The failure is recorded without stopping, since a function that returns a value cannot use
  // ASSERT. The caller goes on with an empty map.
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error()) << "\n" << text;
  std::map<std::string, std::string> out;
  if (parsed) flatten(*parsed, "", out);
  return out;
}

// The result's leaves are the original's plus exactly `added`, each with the source's value.
void expect_additions(std::string_view original, std::string_view result, std::string_view source,
                      const std::vector<std::string>& added) {
  auto before = leaves(original), after = leaves(result), from = leaves(source);
  std::map<std::string, std::string> expected = before;
  for (const auto& key : added) {
    // Stops on a key the source does not have. Otherwise `from[key]` would create it with an empty
    // value and the comparison below would fail with a misleading message.
    ASSERT_TRUE(from.contains(key)) << key;
    expected[key] = from[key];
    // A table that was empty is no longer a leaf once it holds something.
    for (std::size_t dot = key.find('.'); dot != std::string::npos; dot = key.find('.', dot + 1)) {
      // Removes each proper prefix of the key: for "channels.kasse1.terminal" these are "channels"
      // and "channels.kasse1". With an empty `[channels]` in the original, the leaf "channels" =
      // "{}" goes away here; erasing a prefix that was no leaf does nothing.
      expected.erase(key.substr(0, dot));
    }
  }
  // Comparing whole maps catches a lost value, a changed value and an addition nobody asked for in
  // one step.
  EXPECT_EQ(after, expected) << result;
}

// Ends in a dot so that a key name can be appended directly to give a full leaf path.
constexpr std::string_view SETUP = "channels.kasse1.driver.zvt.setup.";

// One input for both edits, add_missing and set_terminal_id, which each start from `text`. `added`
// lists paths only; the expected values are read from the template at run time.
struct RealFile {
  const char* name;
  std::string text;
  // What add_missing with a terminal adds (leaf paths); empty: nothing.
  std::vector<std::string> added;
  // set_terminal_id("kasse1", 40917735): true if it adds the id, false if it must fail.
  bool pins = true;
};

std::vector<RealFile> real_files() {
  // Turns short key names into full leaf paths, so "receipts" becomes
  // "channels.kasse1.driver.zvt.setup.receipts".
  auto setup = [&](std::initializer_list<const char*> keys) {
    std::vector<std::string> out;
    for (const char* k : keys) out.push_back(std::string(SETUP) + k);
    return out;
  };
  // Values already in a file are kept even where the template differs: the file with password
  // 123456 expects only `receipts`. A file that has another channel, kasse2, gains no kasse1,
  // while an empty `[channels]` does. Where `driver` is a string, add_missing leaves the file
  // alone and set_terminal_id has to fail.
  return {
      {"as written by kestrun, complete", *render_template("10.1.2.3:20007", 111111), {}},
      {"operator dropped receipts, changed the password",
       "# gateway of shop 12\n[gateway]\nlisten = \"127.0.0.1:9310\"\ndatabase = "
       "\"gateway.sqlite\"\n\n"
       "[channels.kasse1]\nterminal = "
       "\"192.168.20.9:20007\"\n\n[channels.kasse1.driver.zvt.setup]\n"
       "password = 123456\nintermediate_status = false\n",
       setup({"receipts"})},
      {"CRLF, only the listen address",
       "[gateway]\r\nlisten = \"0.0.0.0:9400\"   # all interfaces\r\n",
       {"gateway.database", "channels.kasse1.terminal", std::string(SETUP) + "password",
        std::string(SETUP) + "receipts", std::string(SETUP) + "intermediate_status"}},
      {"dotted keys under the channel",
       "[gateway]\nlisten = \"127.0.0.1:9310\"\ndatabase = \"gw.sqlite\"\n[channels.kasse1]\n"
       "terminal = \"10.0.0.7:20007\"\ndriver.zvt.setup.password = 1\n# end of kasse1\n",
       setup({"receipts", "intermediate_status"})},
      {"inline tables with umlauts before the insertion point",
       "[gateway]\nlisten = \"127.0.0.1:9310\"\ndatabase = \"gateway.sqlite\"\n[channels]\n"
       "kasse1 = { name = \"Bäckerei Müller ✓\", terminal = \"10.0.0.8:20007\", driver = { zvt = "
       "{ setup = { password = 9 } } } }  # inline\n",
       setup({"receipts", "intermediate_status"})},
      {"sub-tables first, super-table after, no final newline",
       "[channels.kasse1.driver.zvt.setup]\npassword = 5\n\n[channels.kasse1]\nterminal = "
       "\"10.0.0.9:20007\"\n\n[gateway]\nlisten = \"127.0.0.1:9311\"",
       {"gateway.database", std::string(SETUP) + "receipts",
        std::string(SETUP) + "intermediate_status"}},
      {"quoted keys and literal strings",
       "[\"gateway\"]\n'listen' = '127.0.0.1:9310'\n\n[channels.\"kasse1\"]\n\"terminal\" = "
       "'10.0.0.10:20007'\n",
       {"gateway.database", std::string(SETUP) + "password", std::string(SETUP) + "receipts",
        std::string(SETUP) + "intermediate_status"}},
      {"indented, commented, tabs and a multi-line array last",
       "# managed by hand\n\n[gateway]   # rpc\n    listen = \"127.0.0.1:9310\"  # local\n\n"
       "[channels.kasse1]\n\tterminal = \"10.0.0.11:20007\"\n\tports = [\n\t\t1,  # "
       "first\n\t\t2,\n\t]"
       "  # done\n\n# trailing comment\n",
       {"gateway.database", std::string(SETUP) + "password", std::string(SETUP) + "receipts",
        std::string(SETUP) + "intermediate_status"}},
      {"arrays of tables from another tool",
       "[gateway]\nlisten = \"127.0.0.1:9310\"\n\n[[printers]]\nname = \"front\"\n\n[[printers]]\n"
       "name = \"back\"\n",
       {"gateway.database", "channels.kasse1.terminal", std::string(SETUP) + "password",
        std::string(SETUP) + "receipts", std::string(SETUP) + "intermediate_status"}},
      {"only kasse2",
       "[gateway]\nlisten = \"127.0.0.1:9310\"\ndatabase = \"gateway.sqlite\"\n[channels.kasse2]\n"
       "terminal = \"10.0.0.12:20007\"\n",
       {},
       true},
      {"empty file",
       "",
       {"gateway.listen", "gateway.database", "channels.kasse1.terminal",
        std::string(SETUP) + "password", std::string(SETUP) + "receipts",
        std::string(SETUP) + "intermediate_status"}},
      {"empty channels table",
       "[gateway]\nlisten = \"127.0.0.1:9310\"\ndatabase = \"gateway.sqlite\"\n\n[channels]\n",
       {"channels.kasse1.terminal", std::string(SETUP) + "password",
        std::string(SETUP) + "receipts", std::string(SETUP) + "intermediate_status"}},
      {"root dotted keys, BOM, multi-line string",
       "\xEF\xBB\xBFtitle = \"\"\"\nKasse\nvorne\"\"\"\nchannels.kasse1.terminal = "
       "\"10.0.0.13:20007\"\n"
       "[gateway]\nlisten = \"127.0.0.1:9310\"\n",
       {"gateway.database", std::string(SETUP) + "password", std::string(SETUP) + "receipts",
        std::string(SETUP) + "intermediate_status"}},
      {"a string where the driver table goes",
       "[gateway]\nlisten = \"127.0.0.1:9310\"\ndatabase = \"gateway.sqlite\"\n[channels.kasse1]\n"
       "terminal = \"10.0.0.14:20007\"\ndriver = \"zvt\"\n",
       {},
       false},
  };
}

// A successful edit together with what is needed to judge it again: the text before and after, the
// text the added values come from, and the added paths.
struct Checked {
  std::string name, original, result, source;
  std::vector<std::string> added;
};

// Runs both edits on every file, checks them with toml++ and returns the edits that changed
// something. A failed case is recorded and the loop moves on to the next one, so one bad file does
// not hide the others.
std::vector<Checked> run_real_files() {
  // The address and password differ from those in every test file, so a value taken from the
  // template cannot be mistaken for one that was already there.
  const std::string tmpl = *render_template("10.9.9.9:20007", 482917);
  std::vector<Checked> checked;
  for (const auto& f : real_files()) {
    SCOPED_TRACE(f.name);
    auto completed = add_missing(f.text, tmpl);
    EXPECT_TRUE(completed) << completed.error();
    if (!completed) continue;
    // The outer result says whether the edit worked, the inner optional whether there was anything
    // to add. A complete file is a success without a text, and `**completed` is the edited text.
    if (f.added.empty()) {
      EXPECT_FALSE(completed->has_value()) << **completed;
    } else if (!completed->has_value()) {
      ADD_FAILURE() << "nothing added";
    } else {
      EXPECT_TRUE(keeps_every_line(f.text, **completed));
      expect_additions(f.text, **completed, tmpl, f.added);
      checked.push_back(
          {std::string(f.name) + " / add_missing", f.text, **completed, tmpl, f.added});
      // Completing twice adds nothing more.
      auto again = add_missing(**completed, tmpl);
      // `again` is tested first because only a successful result may be looked into.
      EXPECT_TRUE(again && !again->has_value());
    }

    const std::string channel = std::string(f.name) == "only kasse2" ? "kasse2" : "kasse1";
    // The id goes into the original text, not into the completed one, so each edit is judged
    // alone. The empty file, for example, must gain the id and nothing else.
    auto pinned = set_terminal_id(f.text, channel, 40917735);
    if (!f.pins) {
      EXPECT_FALSE(pinned);
      continue;
    }
    EXPECT_TRUE(pinned) << pinned.error();
    if (!pinned) continue;
    auto before = leaves(f.text);
    const std::string id_key = "channels." + channel + ".driver.zvt.setup.terminal_id";
    // An id that is already there must give back the same bytes. Such a result holds no addition,
    // so it is not passed on to the independent reader.
    if (before.contains(id_key)) {
      EXPECT_EQ(*pinned, f.text);
      continue;
    }
    EXPECT_TRUE(keeps_every_line(f.text, *pinned));
    // A small document that holds only the id plays the part the template has for add_missing:
    // expect_additions looks up the added value in it. Its number must match the one passed to
    // set_terminal_id above.
    std::string source = "[channels." + channel + ".driver.zvt.setup]\nterminal_id = 40917735\n";
    expect_additions(f.text, *pinned, source, {id_key});
    checked.push_back(
        {std::string(f.name) + " / set_terminal_id", f.text, *pinned, source, {id_key}});
  }
  return checked;
}

TEST(TomlEditor, RealWorldFilesKeepEveryLineAndGainExactlyTheAdditions) {
  auto checked = run_real_files();
  // Of the 14 files, 11 gain something from add_missing and 13 accept an id, so up to 24 results
  // are possible. The floor notices when many cases drop out through `continue` and are never
  // compared.
  EXPECT_GE(checked.size(), 20u);
#ifdef _WIN32
  GTEST_SKIP() << "the independent reader runs on the host build";
#else
  // The same results through an independent reader: Python's tomllib.
  TempDir dir;
  // Directories are numbered because the case names contain " / ", which would be read as a path
  // separator.
  for (std::size_t i = 0; i < checked.size(); ++i) {
    auto case_dir = dir.path() / std::to_string(i);
    std::filesystem::create_directories(case_dir);
    auto put = [&](const char* name, const std::string& text) {
      // Binary mode keeps the line ends as they are, which the CRLF cases depend on. The stream is
      // a temporary and closes at the end of the statement, so the file is complete before Python
      // opens it.
      std::ofstream(case_dir / name, std::ios::binary) << text;
    };
    put("name", checked[i].name);
    put("original.toml", checked[i].original);
    put("result.toml", checked[i].result);
    put("source.toml", checked[i].source);
    std::string added;
    // The script splits this list at whitespace, so a path with a space in it would fall apart
    // into two keys.
    for (const auto& a : checked[i].added) added += a + "\n";
    put("added", added);
  }
  // Repeats the comparison of expect_additions on values read by tomllib: flatten, add the listed
  // keys, drop the prefixes that were empty tables, compare. "utf-8-sig" strips the byte order
  // mark one of the files starts with. A case that does not parse is printed and counted, and the
  // rest still run. The exit status is 1 if any case was bad.
  const std::string script = R"PY(
import os, sys, tomllib
def flat(d, p=""):
    out = {}
    for k, v in d.items():
        key = p + "." + k if p else k
        if isinstance(v, dict) and v:
            out.update(flat(v, key))
        else:
            out[key] = v
    return out
bad = 0
root = sys.argv[1]
for case in sorted(os.listdir(root)):
    if not os.path.isdir(os.path.join(root, case)):
        continue
    read = lambda n: open(os.path.join(root, case, n), "rb").read()
    name = read("name").decode()
    try:
        before = flat(tomllib.loads(read("original.toml").decode("utf-8-sig")))
        after = flat(tomllib.loads(read("result.toml").decode("utf-8-sig")))
        source = flat(tomllib.loads(read("source.toml").decode()))
    except Exception as e:
        print(name, "does not parse:", e); bad += 1; continue
    expected = dict(before)
    for key in read("added").decode().split():
        expected[key] = source[key]
        parts = key.split(".")
        for i in range(1, len(parts)):
            expected.pop(".".join(parts[:i]), None)
    if after != expected:
        print(name, "differs:", after, "expected", expected); bad += 1
sys.exit(1 if bad else 0)
)PY";
  std::ofstream(dir.path() / "check.py") << script;
  std::string command =
      "/usr/bin/python3 " + (dir.path() / "check.py").string() + " " + dir.path().string();
  // Zero means the script ran to its end and found no bad case; a missing interpreter also gives a
  // nonzero status and fails the test.
  EXPECT_EQ(std::system(command.c_str()), 0);
#endif
}

TEST(TomlEditor, PlacesAdditionsWhereAPersonWould) {
  const std::string tmpl = *render_template("10.9.9.9:20007", 482917);
  // Into a table's own section, after its last value and that value's comment.
  EXPECT_EQ(**add_missing("[gateway]\nlisten = \"127.0.0.1:9310\" # x\n\n[channels.kasse1]\n"
                          "terminal = \"1.2.3.4:20007\"\n[channels.kasse1.driver.zvt.setup]\n"
                          "password = 1\nreceipts = \"Terminal\"\nintermediate_status = true\n",
                          tmpl),
            "[gateway]\nlisten = \"127.0.0.1:9310\" # x\ndatabase = \"gateway.sqlite\"\n\n"
            "[channels.kasse1]\nterminal = \"1.2.3.4:20007\"\n[channels.kasse1.driver.zvt.setup]\n"
            "password = 1\nreceipts = \"Terminal\"\nintermediate_status = true\n");
  // New lines take the indentation of the line before them.
  EXPECT_EQ(**add_missing("[gateway]\n\tlisten = \"127.0.0.1:9310\"\n[channels.kasse2]\n", tmpl),
            "[gateway]\n\tlisten = \"127.0.0.1:9310\"\n\tdatabase = \"gateway.sqlite\"\n"
            "[channels.kasse2]\n");
  // CRLF files get CRLF; a new table gets its own header after a blank line.
  EXPECT_EQ(*set_terminal_id("[channels.kasse1]\r\nterminal = \"1.2.3.4:20007\"", "kasse1", 7),
            "[channels.kasse1]\r\nterminal = \"1.2.3.4:20007\"\r\n\r\n"
            "[channels.kasse1.driver.zvt.setup]\r\nterminal_id = 7\r\n");
  // Dotted tables grow by dotted keys; inline tables inside their braces.
  EXPECT_EQ(*set_terminal_id("[channels.kasse1]\ndriver.zvt.setup.password = 1\n", "kasse1", 7),
            "[channels.kasse1]\ndriver.zvt.setup.password = 1\ndriver.zvt.setup.terminal_id = 7\n");
  // TOML does not let a header or dotted key extend an inline table from outside, so the missing
  // `zvt` and `setup` are written as nested inline tables within the empty braces of `driver`.
  EXPECT_EQ(*set_terminal_id("channels = { kasse1 = { driver = {} } }\n", "kasse1", 7),
            "channels = { kasse1 = { driver = { zvt = { setup = { terminal_id = 7 } } } } }\n");
  // A table that exists only through a sub-table's header gets a header of its own.
  EXPECT_EQ(*set_terminal_id("[channels.kasse1.driver.zvt.setup.extra]\na = 1\n", "kasse1", 7),
            "[channels.kasse1.driver.zvt.setup.extra]\na = 1\n\n"
            "[channels.kasse1.driver.zvt.setup]\nterminal_id = 7\n");
}

// An edit whose text would say something else than meant is refused, not returned: a header
// for an earlier element of an array of tables lands in its last element.
TEST(TomlEditor, RefusesAnEditThatWouldChangeTheMeaning) {
  // `b` belongs to the first element of `a` and exists only through the header `[a.b.c]`, so a new
  // key in it needs a header `[a.b]` of its own. Appended at the end of the text, that header
  // follows the second `[[a]]` and would name a table in that element.
  auto doc = parse("[[a]]\n[a.b.c]\nx = 1\n[[a]]\n");
  ASSERT_TRUE(doc);
  // The table must be taken from this document's own tree, since add() expects a table of this
  // document and not an equal copy.
  const toml::table& first_b =
      *doc->root().get("a")->as_array()->get(0)->as_table()->get("b")->as_table();
  doc->add(first_b, "y", toml::value<std::int64_t>(1));
  // add() only plans, so the conflict comes to light here, when write() parses its own output and
  // compares it with the values meant.
  auto out = doc->write();
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "gateway.toml: the edited text would not hold exactly the old values and "
            "the additions; nothing written");
}

TEST(TomlEditor, ParseErrorsNameTheFileLineAndColumn) {
  auto doc = parse("[gateway]\nlisten = \n");
  ASSERT_FALSE(doc);
  EXPECT_TRUE(doc.error().starts_with("gateway.toml: ")) << doc.error();
  EXPECT_NE(doc.error().find("line 2"), std::string::npos) << doc.error();
  // Either argument may be the broken one: here the file defines `a` twice, and in the next line
  // the template has an unclosed header.
  EXPECT_FALSE(add_missing("a = 1\na = 2\n", "b = 1\n"));
  EXPECT_FALSE(add_missing("a = 1\n", "[b\n"));
}

// Umlauts where the reader tests a character for whitespace (undefined behaviour in toml++ 3.3
// as packaged, corrected in gateway/toml.h): errors where TOML forbids them, values where not.
TEST(TomlEditor, ReadsUmlautsAnywhereWithoutFault) {
  // Each text puts a non-ASCII byte at another spot of the grammar: after a value, in a header, in
  // a dotted key, in an inline table's key, after a backslash and right after a number. The raw
  // string keeps the backslash in front of "ä", which makes it an invalid escape.
  const char* bad[] = {
      "x = 1 ä\n",       "[ä]\n",           "a.ü = 1\n",
      "x = { é = 1 }\n", R"(x = """\ä""")", "name = 0\"Bäckerei\"\n",
  };
  for (const char* text : bad) {
    auto r = read_toml(text);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().starts_with("gateway.toml: ")) << r.error();
    // The refusal has to be an ordinary parse error with a position, so that a user can find the
    // character.
    EXPECT_NE(r.error().find("line "), std::string::npos) << r.error();
  }
  const char* good[] = {
      "name = \"Bäcker Müller\" # für ä\n",
      "\"schön\" = 'ä'\nx = '''ä'''\ny = [\"ü\"] # ö\n",
      "x = \"\"\"a \\\n  ärger\"\"\"\n",
  };
  for (const char* text : good) {
    auto r = read_toml(text);
    EXPECT_TRUE(r) << text << r.error();
  }
  // A backslash at the end of a line removes the line break and the spaces that follow, up to the
  // "ä". The space before the backslash stays, which gives "a ärger".
  EXPECT_EQ(read_toml("x = \"\"\"a \\\n  ärger\"\"\"\n")->get("x")->as_string()->get(), "a ärger");
}

// Tables nest through dotted headers and keys without bound in TOML; the reader takes the
// limit and refuses one level more before the editor walks the document.
TEST(ReadToml, NestingDeeperThanTheLimitIsRefused) {
  // Builds a key of `parts` parts; the loop starts at 1 because the first "a" is already there, so
  // 3 gives "a.a.a".
  auto dotted = [](std::size_t parts) {
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i) key += ".a";
    return key;
  };
  // The key of a plain value counts as a level too. A header of 63 parts plus `x` makes 64 and is
  // read, as is a dotted key of 64 parts in the next line.
  EXPECT_TRUE(read_toml(fmt::format("[{}]\nx = 1\n", dotted(MAX_TOML_DEPTH - 1))));
  EXPECT_TRUE(read_toml(fmt::format("{} = 1\n", dotted(MAX_TOML_DEPTH))));
  auto deep = read_toml(fmt::format("{} = 1\n", dotted(MAX_TOML_DEPTH + 1)));
  ASSERT_FALSE(deep);
  // One level over the limit gives the message without a line number, whereas the far deeper texts
  // in the next test are refused with one.
  EXPECT_EQ(deep.error(), "gateway.toml: nested deeper than 64 levels");
  // A header of 64 parts plus `x` makes 65 levels. Document::parse has to report the same refusal
  // as read_toml.
  auto doc = Document::parse(fmt::format("[{}]\nx = 1\n", dotted(MAX_TOML_DEPTH)));
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error(), "gateway.toml: nested deeper than 64 levels");
}

// A text that would nest far deeper than the limit is refused from its bytes, before toml++
// builds the tables it would later free by recursion; counting keeps to keys and containers, so
// numbers, strings, comments and siblings do not add up to a refusal.
TEST(ReadToml, DeepTextIsRefusedBeforeParsingAndOrdinaryTextIsNot) {
  // Puts `sep` between the parts but not before the first, so "a" three times with "." gives
  // "a.a.a".
  auto repeat = [](std::string_view part, std::size_t n, std::string_view sep = "") {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += fmt::format("{}{}", i ? sep : "", part);
    return out;
  };
  const std::string too_deep = "gateway.toml: nested deeper than 64 levels (line {})";
  // Gives 100 neighbouring keys of two parts each. Counted together they would be 200 levels, but
  // each one is only two deep, so the depth has to fall back after every member.
  std::string siblings = "b0.c = 1";
  for (int i = 1; i < 100; ++i) siblings += fmt::format(", b{}.c = 1", i);
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::size_t> line;  // the line named in the refusal; nothing: read
  };
  const Case cases[] = {
      {"a dotted key of 100000 parts", "x = 1\n" + repeat("a", 100'000, ".") + " = 1\n", 2},
      {"a header of 100000 parts", "[" + repeat("a", 100'000, ".") + "]\n", 1},
      {"quoted parts and spaces around dots", repeat("\"a\"", 70, " . ") + " = 1\n", 1},
      {"arrays nested over lines", "a = " + repeat("[\n", 100'000), 65},
      {"inline tables nested", "a = " + repeat("{b = ", 100'000), 1},
      {"a deep key inside an array's table", "a = [\n{ " + repeat("k", 80, ".") + " = 1 }]\n", 2},
      {"dots in numbers", "a = [" + repeat("1.5", 500, ", ") + "]\nb = 2.5\n", std::nullopt},
      {"sibling keys and tables",
       "a = { " + siblings + " }\nd = [\n" + repeat("{ e.f.g = [[1], [2.5]] }", 100, ",\n") + "]\n",
       std::nullopt},
      {"dots in strings and comments",
       "a = \"" + repeat(".", 500) + "\\\"[{\"\nb = '" + repeat("[.", 500) + "'\n# " +
           repeat("a.", 500) + "\nc = \"\"\"\n" + repeat("[.\n", 100) + "\"\"\"\nd = '''" +
           repeat("{.", 100) + "'''\n",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = read_toml(c.text);
    // Without an expected line the text only has to be read; its values are not compared.
    if (!c.line) {
      EXPECT_TRUE(got) << got.error();
      continue;
    }
    ASSERT_FALSE(got);
    // fmt checks format strings at compile time, and `too_deep` is a std::string, so it has to be
    // passed through fmt::runtime. The whole message is compared, including the line.
    EXPECT_EQ(got.error(), fmt::format(fmt::runtime(too_deep), *c.line));
  }
}

}  // namespace
}  // namespace kestrun::gateway
