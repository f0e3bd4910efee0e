// Request paths against a fixed tree of folders, files and links (inside, absolute, outside,
// above the root, chains, a loop, dangling): what resolves is what the kernel resolves, a system
// error is the kernel's own, and an answer is the same whatever lies outside the root.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fs/fs.hpp"
#include "fs_kernel_path.hpp"
#include "platform/platform.hpp"

namespace fs = pellox_connect::fs;
namespace stdfs = std::filesystem;

namespace {

// Set once by LLVMFuzzerInitialize and shared by the inputs after it. The folder at g_outside is
// moved to g_parked and back again within one input.
stdfs::path g_root;
stdfs::path g_outside;
stdfs::path g_parked;
fs::Roots g_roots;

void make(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// The target goes into the link as written, so a relative one is followed from the folder that
// holds the link, and one that does not exist is accepted. A second link of the same name fails
// and aborts.
void link(const std::string& rel, const std::string& target) {
  stdfs::create_directories((g_root / rel).parent_path());
  if (::symlink(target.c_str(), (g_root / rel).c_str()) != 0) std::abort();
}

std::string outcome(const fs::Result<fs::ResolvedPath>& r) { return r ? "ok:" + r->target.native() : r.error(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char tmpl[] = "/tmp/pellox-fuzz-resolve-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  // Canonical, so that no link in the temporary folder's own path gets into the paths compared
  // later. Static, so that the exit handler, which captures nothing, can use it; it is built
  // before the handler is registered and therefore outlives it.
  static const stdfs::path top = stdfs::canonical(tmpl);
  std::atexit([] {
    std::error_code ec;
    stdfs::remove_all(top, ec);
  });
  g_root = top / "root";
  g_outside = top / "outside";
  g_parked = top / "parked";
  make(g_outside / "secret", "SECRET");
  make(g_outside / "sub" / "secret", "SECRET");
  make(g_root / "a" / "b" / "file.txt", "hello");
  make(g_root / "a" / "x.txt", "x");
  link("in_rel", "a/b");
  link("in_abs", (g_root / "a").native());
  link("a/up_in", "../a/b");
  link("a/b/up_two", "../../a");
  link("out_file", (g_outside / "secret").native());
  link("out_dir", g_outside.native());
  link("out_rel", "../outside");
  link("back_in", "../root/a");
  link("chain1", "chain2");
  // Following chain1 takes three links (chain1, chain2, out_dir), and the last of them is the one
  // that leaves the root.
  link("chain2", "out_dir");
  link("loop1", "loop2");
  link("loop2", "loop1");
  link("self", "self");
  link("dangling", "nothing-here");
  link("parent", "..");
  link("top", "/");
  link("file_link", "a/x.txt");
  g_roots["r"] = pellox_connect::config::FilesystemRoot{g_root};
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);
  const std::string ours = outcome(fs::resolve(g_roots, "r", path));
  if (ours.rfind("ok:", 0) == 0) {
    if (ours != fs_test::kernel_resolution(g_root, path)) std::abort();
  } else if (ours.find("escapes the filesystem root") == std::string::npos &&
             ours.find("must be relative") == std::string::npos) {
    // Refusals by the root's own rules have no kernel counterpart and are not compared; any other
    // error must be this prefix followed by exactly the kernel's outcome.
    const std::string prefix = "path '" + path + "': ";
    if (ours.rfind(prefix, 0) != 0 || ours.substr(prefix.size()) != fs_test::kernel_resolution(g_root, path)) std::abort();
  }
  // With the outside gone the answer is the same.
  if (::rename(g_outside.c_str(), g_parked.c_str()) != 0) std::abort();
  const std::string again = outcome(fs::resolve(g_roots, "r", path));
  // Moved back before the comparison, so the next input finds the tree as it was built.
  if (::rename(g_parked.c_str(), g_outside.c_str()) != 0) std::abort();
  if (again != ours) std::abort();
  return 0;
}
