// Fuzz target for writing the controller's bundle: the input is a list of
// files, path and content separated by NUL bytes, written as a bundle over
// the one the previous input left. Nothing lands outside the bundle's
// directory nor beside it; a bundle written holds the marker and exactly
// the input's files, each where its cleaned path says with the content of
// the last file of that path; a path holding ".." is refused; a refused
// bundle leaves the previous one as it was.

#include <dirent.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "internal/control/bundle.h"
#include "internal/file/path.h"
#include "internal/testutil/fuzz_check.h"

using namespace korvantile;

namespace {

// Files of one bundle; more add writes, not paths.
constexpr int kMaxFiles = 8;

// A directory for the whole run, in memory where the system has it;
// removed at the end.
const std::string& Base() {
  // Never destroyed: the handler that removes it runs after static destructors.
  static const std::string* base = [] {
    struct stat st;
    auto* t = new std::string(::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)
                                  ? "/dev/shm"
                                  : (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp"));
    *t += "/korvantile-bundle-fuzz-XXXXXX";
    FUZZ_CHECK(mkdtemp(t->data()) != nullptr, *t);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(Base(), ignored);
    });
    return t;
  }();
  return *base;
}

// Every entry under dir by its path relative to base: "f" and a file's
// contents, "d" for a directory, "o" for anything else.
void Walk(const std::string& base, const std::string& rel,
          std::map<std::string, std::string>* out) {
  DIR* d = ::opendir((base + rel).c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel + "/" + name;
    struct stat st;
    if (::lstat((base + path).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*out)[path] = "d";
      Walk(base, path, out);
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream f(base + path, std::ios::binary);
      std::stringstream s;
      s << f.rdbuf();
      (*out)[path] = "f" + s.str();
    } else {
      (*out)[path] = "o";
    }
  }
  ::closedir(d);
}

std::map<std::string, std::string> Tree() {
  std::map<std::string, std::string> out;
  Walk(Base(), "", &out);
  return out;
}

std::string Describe(const std::map<std::string, std::string>& tree) {
  std::string out;
  for (const auto& [path, content] : tree)
    out += path + " (" + std::to_string(content.size()) + ")\n";
  return out;
}

}  // namespace

// The scratch directory made, once before the first input, so that no input's time
// limit pays for it.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  Base();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  google::protobuf::RepeatedPtrField<v1::File> files;
  bool dots = false;
  while (!rest.empty() && files.size() < kMaxFiles) {
    const size_t cut = rest.find('\0');
    v1::File* f = files.Add();
    f->set_path(std::string(rest.substr(0, cut)));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    const size_t end = rest.find('\0');
    f->set_content(std::string(rest.substr(0, end)));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    dots = dots || f->path().find("..") != std::string::npos;
  }

  const std::string dir = Base() + "/b";
  const auto before = Tree();
  const auto st = control::WriteBundle(dir, files);
  if (st) control::KeepBundle(dir);
  const auto after = Tree();
  for (const auto& [path, content] : after) {
    FUZZ_CHECK(path == "/b" || path.starts_with("/b/") || path == "/b.next" ||
                   path.starts_with("/b.next/"),
               path + " outside the bundle\n" + Describe(after));
    FUZZ_CHECK(content != "o", path);
  }
  if (!st) {
    std::map<std::string, std::string> kept;
    for (const auto& [path, content] : after) {
      if (path == "/b" || path.starts_with("/b/")) kept[path] = content;
    }
    std::map<std::string, std::string> had;
    for (const auto& [path, content] : before) {
      if (path == "/b" || path.starts_with("/b/")) had[path] = content;
    }
    FUZZ_CHECK(kept == had,
               st.error().message() + "\nbefore\n" + Describe(had) + "after\n" + Describe(kept));
    return 0;
  }
  FUZZ_CHECK(!dots, "a path with .. was taken");

  std::map<std::string, std::string> want = {{"/b", "d"},
                                             {"/b/" + std::string(control::kReceivedMarker),
                                              "f" + std::string(control::kReceivedMarkerText)}};
  for (const v1::File& f : files) {
    const std::string clean = file::CleanPath("/" + f.path());
    FUZZ_CHECK(clean != "/", f.path());
    want["/b" + clean] = "f" + f.content();
    for (std::string d = file::DirName(clean); d != "/"; d = file::DirName(d)) want["/b" + d] = "d";
  }
  FUZZ_CHECK(after == want, "written\n" + Describe(after) + "wanted\n" + Describe(want));
  return 0;
}
