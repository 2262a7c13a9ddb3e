// Any file at the output name is read to tell an earlier output of ours from someone
// else's file: on arbitrary bytes the reader must end, inside its buffers, and call a
// file ours only when it carries one of the two marks (the writer's Software name, the
// Bisensa subject of the metadata copy).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dng/dng_writer.h"
#include "dng/output_identity.h"

namespace {

// A private folder on a memory file system where there is one: a file is written per input.
std::string make_work_file() {
  for (const char* base : {"/dev/shm", "/tmp"}) {
    std::string dir = std::string(base) + "/lumaweld-identity-XXXXXX";
    if (::mkdtemp(dir.data())) return dir + "/out.DNG";
  }
  std::abort();
}

const std::string& work_file() {
  static const std::string path = make_work_file();
  return path;
}

void remove_work_file() {
  ::unlink(work_file().c_str());
  ::rmdir(work_file().substr(0, work_file().rfind('/')).c_str());
}

bool contains(const std::uint8_t* data, std::size_t size, const char* text) {
  return ::memmem(data, size, text, std::strlen(text)) != nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (work_file(), std::atexit(remove_work_file), true);  // the name outlives the handler
  (void)ready;
  const std::string& path = work_file();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  if (size > 0 && ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);

  if (lumaweld::is_lumaweld_output(path) &&
      !contains(data, size, lumaweld::DEFAULT_SOFTWARE_NAME) && !contains(data, size, "<rdf:li>Bisensa</rdf:li>"))
    std::abort();
  return 0;
}
