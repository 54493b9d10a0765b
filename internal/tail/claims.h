// Claims makes one follower read each file, however many names reach it: a
// symbolic link, a hard link in another directory, or two patterns naming
// one file would otherwise hand each of its lines to the owner once per name.
//
// Contract: a File made with Claims in its options takes the identity
// (device and inode) of every file it opens, and gives it back when it
// closes that file. A File that finds the file at its path taken by
// another does not open it: it waits, and is woken (File::Wake) once the
// holder gives the file back, then reads it from its end, since what it
// held was read by the holder. Take, Drop and Forget are the Files' own
// calls; Holder is for the owner's account.
//
// Costs: a lookup in a hash map per open and close; memory for the files
// open and the Files waiting.
//
// Not safe for concurrent use: the Files of one owner's task share it.
#pragma once

#include <cstddef>
#include <functional>
#include <unordered_map>
#include <vector>

#include "internal/tail/position.h"

namespace korvantile::tail {

class File;

class Claims {
 public:
  Claims() = default;
  Claims(const Claims&) = delete;
  Claims& operator=(const Claims&) = delete;

  // Gives ident to f unless another File holds it: null then, else the
  // holder, and f waits for it (one wait per File, the last asked).
  const File* Take(const Identity& ident, File* f);
  // f gives ident back; the Files waiting for it are woken.
  void Drop(const Identity& ident, const File* f);
  // f waits for nothing any more.
  void Forget(File* f);
  // The File that holds ident, or null.
  const File* Holder(const Identity& ident) const;

 private:
  struct Hash {
    size_t operator()(const Identity& i) const {
      return std::hash<uint64_t>()(i.ino) ^ (std::hash<uint64_t>()(i.dev) << 1);
    }
  };
  // A file: who reads it, and who waits for it.
  struct Held {
    const File* holder = nullptr;
    std::vector<File*> waiting;
  };

  std::unordered_map<Identity, Held, Hash> held_;
  std::unordered_map<File*, Identity> waits_;  // a waiting File -> what it waits for
};

}  // namespace korvantile::tail
