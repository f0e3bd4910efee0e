// The resolver against the kernel on random trees of folders, files and links (inside, outside,
// above the root, chains, loops, dangling): what it resolves is what the kernel resolves, a
// system error it reports is the kernel's own, and nothing outside the root changes any answer.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "fs/fs.hpp"
#include "fs_kernel_path.hpp"
#include "fs_tree.hpp"
#include "platform/platform.hpp"
#include "platform/tree.hpp"

namespace fs = pellox_connect::fs;
namespace platform = pellox_connect::platform;
namespace stdfs = std::filesystem;

namespace {

struct Random {
  explicit Random(uint32_t seed) : gen(seed) {}
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(gen); }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[below(v.size())]; }
  std::mt19937 gen;
};

class RandomTree {
 public:
  RandomTree(fs_test::Tree& t, Random& rnd) : t_(t), rnd_(rnd) {
    const std::string root = t.root().string();
    const std::string root_name = t.root().filename().string();
    const std::string outside = t.outside().string();
    dirs_ = {""};
    for (int i = 0; i < 12; ++i) {
      const std::string d = join(rnd_.pick(dirs_), "d" + std::to_string(i));
      t.dir(d);
      dirs_.push_back(d);
      names_.push_back("d" + std::to_string(i));
    }
    for (int i = 0; i < 10; ++i) {
      const std::string f = join(rnd_.pick(dirs_), "f" + std::to_string(i));
      t.file(f, "x");
      names_.push_back("f" + std::to_string(i));
    }
    for (int i = 0; i < 24; ++i) {
      const std::string at = rnd_.pick(dirs_);
      const std::string name = "l" + std::to_string(i);
      std::string target;
      switch (rnd_.below(9)) {
        case 0: target = rnd_.pick(names_); break;                                  // a sibling, maybe
        case 1: target = "../" + rnd_.pick(names_); break;                          // up one
        case 2: target = root + "/" + rnd_.pick(dirs_); break;                      // absolute, inside
        case 3: target = outside + "/" + rnd_.pick(outside_names()); break;         // absolute, outside
        case 4: target = "../../" + root_name + "/" + rnd_.pick(dirs_); break;      // above, maybe back
        case 5: target = "../../outside/" + rnd_.pick(outside_names()); break;      // above, outside
        case 6: target = "l" + std::to_string(rnd_.below(24)); break;               // chains and loops
        case 7: target = rnd_.pick(names_) + "/" + rnd_.pick(names_); break;        // two deep, maybe
        default: target = "nothing-" + std::to_string(i); break;                   // dangling
      }
      t.link(join(at, name), target);
      names_.push_back(name);
    }
    names_.push_back("missing");
    names_.push_back("..");  // refused in a request; here only to show that
    names_.push_back(".");
  }

  static std::vector<std::string> outside_names() { return {fs_test::kSecretName, "sub", "gone", "sub/gone"}; }

  // A request path joined by either separator, mostly of names that exist where the walk has
  // got to (through links too, outside the root included), sometimes of any name of the tree.
  std::string path() {
    std::string out;
    std::optional<stdfs::path> at = t_.canonical_root();
    const std::size_t n = 1 + rnd_.below(5);
    for (std::size_t i = 0; i < n; ++i) {
      std::string name;
      std::vector<std::string> children;
      std::error_code ec;
      if (at && stdfs::is_directory(*at, ec)) {
        for (const auto& e : stdfs::directory_iterator(*at, ec)) children.push_back(e.path().filename().string());
      }
      if (!children.empty() && rnd_.below(8) != 0) {
        name = rnd_.pick(children);
      } else {
        name = rnd_.pick(names_);
        if (name == ".." && rnd_.below(4) != 0) name = "d1";
      }
      if (i) out += rnd_.below(4) == 0 ? "\\" : "/";
      out += name;
      if (at) {
        auto next = stdfs::canonical(*at / name, ec);
        at = ec ? std::nullopt : std::optional<stdfs::path>(next);
      }
    }
    return out;
  }

 private:
  static std::string join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }
  fs_test::Tree& t_;
  Random& rnd_;
  std::vector<std::string> dirs_;
  std::vector<std::string> names_;
};

std::string outcome(const fs::Result<fs::ResolvedPath>& r) {
  return r ? "ok:" + platform::native_text(r->target) : r.error();
}

// Whether the resolver failed as the kernel does. Windows names one failure for a whole path
// where the resolver names the first name that fails: a missing name, or a file where a folder
// should be, is "file not found" or "path not found" there, as the kernel picks.
bool same_failure(const std::string& ours, const std::string& kernel) {
  if (ours == kernel) return true;
#ifdef _WIN32
  const auto not_found = [](const std::string& text) {
    for (int code : {2, 3, platform::tree_errors::kNotDir}) {
      if (text == platform::os_error_text(code)) return true;
    }
    return false;
  };
  return not_found(ours) && not_found(kernel);
#else
  return false;
#endif
}

void change_the_outside(const fs_test::Tree& t) {
  stdfs::remove_all(t.outside());
#ifdef _WIN32
  // Known gap: the Windows tree follows a link to learn where it leads (and Wine hides a link
  // that leads nowhere), so a link to a missing outside name answers as a missing name, not as
  // an escape. There the outside keeps which names exist (and the folders on the way to them)
  // and changes what they hold.
  stdfs::create_directories(t.outside() / fs_test::kSecretName);
  pellox_testing::write_file(t.outside() / "sub" / "other", "y");
#else
  stdfs::create_directories(t.outside() / "gone");
  pellox_testing::write_file(t.outside() / "sub" / "other", "y");
#endif
}

class ResolveProperty : public ::testing::TestWithParam<bool> {};

TEST_P(ResolveProperty, AgreesWithTheKernelAndIgnoresTheOutside) {
  std::optional<platform::ScopedNameByNameOpens> walk;
  if (GetParam()) walk.emplace();
  for (uint32_t seed = 1; seed <= 6; ++seed) {
    fs_test::Tree t;
    Random rnd(seed);
    RandomTree tree(t, rnd);
    const auto root = t.canonical_root();
    std::map<std::string, std::string> first;
    for (int i = 0; i < 1500; ++i) {
      const std::string p = tree.path();
      if (first.count(p)) continue;
      const std::string ours = outcome(fs::resolve(t.roots(), "r", p));
      first[p] = ours;
      if (ours.rfind("ok:", 0) == 0) {
        EXPECT_EQ(ours, fs_test::kernel_resolution(root, p)) << "seed " << seed << " path " << p;
      } else if (ours.find("escapes the filesystem root") == std::string::npos &&
                 ours.find("must be relative") == std::string::npos) {
        // A system error comes from inside the root only: the kernel meets the same one.
        const std::string prefix = "path '" + p + "': ";
        ASSERT_EQ(ours.rfind(prefix, 0), 0u) << ours;
        const std::string kernel = fs_test::kernel_resolution(root, p);
        EXPECT_TRUE(same_failure(ours.substr(prefix.size()), kernel))
            << "seed " << seed << " path " << p << "\n ours: " << ours << "\n kernel: " << kernel;
      }
      // The answer quotes the request, which may name outside things itself; nothing else.
      std::string said = ours;
      if (const auto at = said.find("'" + p + "'"); at != std::string::npos) said.erase(at, p.size() + 2);
      EXPECT_FALSE(fs_test::leaks(said)) << ours;
    }
    change_the_outside(t);
    for (const auto& [p, ours] : first) {
      EXPECT_EQ(outcome(fs::resolve(t.roots(), "r", p)), ours) << "seed " << seed << " path " << p;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Opens, ResolveProperty, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NameByName" : "Openat2"; });

}  // namespace
