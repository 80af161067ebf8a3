// A FUSE file system serving one simulated SD card as the file /card, for a loop device to sit
// on. The card misbehaves as its fault plan says; /stored shows what it really holds. Standard
// output says "mounted" once the card can be opened, then carries the flush hold's announcement;
// standard input its release.
#define FUSE_USE_VERSION 31
#include <fcntl.h>
#include <fuse.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/fault/fault_plan.h"
#include "tests/fault/faulty_card.h"
#include "tests/fault/flush_hold.h"

namespace {

using varnok::fault::FaultyCard;
using varnok::fault::FlushHold;

constexpr std::string_view kCardPath = "/card";
constexpr std::string_view kStoredPath = "/stored";

struct ServedCard {
  FaultyCard card;
  FlushHold hold;
};

ServedCard& served() {
  return *static_cast<ServedCard*>(fuse_get_context()->private_data);
}

FaultyCard& card() {
  return served().card;
}

void announce_hold() {
  std::cout << "held" << std::endl;
}

// A line, or the end of the input: a test that died leaves no flush held for good.
void await_release() {
  std::string line;
  std::getline(std::cin, line);
}

std::span<std::byte> bytes_of(char* data, std::size_t size) {
  return {reinterpret_cast<std::byte*>(data), size};
}

void* init(fuse_conn_info*, fuse_config* config) {
  // No cache between the loop device and the card: every read and write must reach the card.
  config->direct_io = 1;
  config->kernel_cache = 0;
  config->auto_cache = 0;
  config->attr_timeout = 0;
  config->entry_timeout = 0;
  // The kernel asks for this only once the mount is in place.
  std::cout << "mounted" << std::endl;
  return fuse_get_context()->private_data;
}

// The two files differ in size for a counterfeit card: with --size 64M --real-capacity 32M, /card
// is 67108864 bytes long and /stored 33554432.
int get_attributes(const char* path, struct stat* attributes, fuse_file_info*) {
  *attributes = {};
  if (path == std::string_view("/")) {
    attributes->st_mode = S_IFDIR | 0755;
    attributes->st_nlink = 2;
  } else if (path == kCardPath) {
    attributes->st_mode = S_IFREG | 0600;
    attributes->st_nlink = 1;
    attributes->st_size = static_cast<off_t>(card().reported_size());
  } else if (path == kStoredPath) {
    attributes->st_mode = S_IFREG | 0400;
    attributes->st_nlink = 1;
    attributes->st_size = static_cast<off_t>(card().stored_size());
  } else {
    return -ENOENT;
  }
  return 0;
}

int read_directory(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
                   fuse_readdir_flags) {
  if (path != std::string_view("/"))
    return -ENOENT;
  // The + 1 skips the leading slash, as directory entries are bare names; data() serves as a C
  // string because both views cover whole literals. Offset 0 tells FUSE that the listing comes in
  // one pass.
  for (const char* name : {".", "..", kCardPath.data() + 1, kStoredPath.data() + 1})
    fill(buffer, name, nullptr, 0, fuse_fill_dir_flags{});
  return 0;
}

// /stored can still be opened after the card has vanished, so that the outcome can be checked;
// /card then answers ENXIO.
int open_file(const char* path, fuse_file_info* file) {
  file->direct_io = 1;
  if (path == kStoredPath)
    return (file->flags & O_ACCMODE) == O_RDONLY ? 0 : -EACCES;
  if (path != kCardPath)
    return -ENOENT;
  return card().vanished() ? -ENXIO : 0;
}

int read_file(const char* path, char* data, size_t size, off_t offset, fuse_file_info*) {
  const auto destination = bytes_of(data, size);
  if (path == kStoredPath)
    return static_cast<int>(card().read_stored(static_cast<std::uint64_t>(offset), destination));
  // FaultyCard returns positive errno values and FUSE expects them negated, so EIO leaves here as
  // -EIO. A read past the reported end gives 0, which means end of file.
  const auto read = card().read(static_cast<std::uint64_t>(offset), destination);
  return read ? static_cast<int>(*read) : -read.error();
}

int write_file(const char* path, const char* data, size_t size, off_t offset, fuse_file_info*) {
  if (path != kCardPath)
    return -EACCES;
  const auto written = card().write(static_cast<std::uint64_t>(offset),
                                    {reinterpret_cast<const std::byte*>(data), size});
  if (!written)
    return -written.error();
  served().hold.wrote(static_cast<std::uint64_t>(offset), *written);
  return static_cast<int>(*written);
}

int sync_file(const char* path, int, fuse_file_info*) {
  if (path != kCardPath)
    return 0;
  served().hold.pass_flush();
  const auto flushed = card().flush();
  return flushed ? 0 : -flushed.error();
}

// Value-initialised, so that the callbacks not set here are null and FUSE takes them as not
// implemented.
fuse_operations operations() {
  fuse_operations ops{};
  ops.init = init;
  ops.getattr = get_attributes;
  ops.readdir = read_directory;
  ops.open = open_file;
  ops.read = read_file;
  ops.write = write_file;
  ops.fsync = sync_file;
  return ops;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> arguments(argv + 1, argv + argc);
  const auto parsed = varnok::fault::parse_command_line(arguments);
  if (!parsed) {
    std::cerr << "varnok_fault_fs: " << parsed.error() << "\n" << varnok::fault::kUsage;
    return 2;
  }
  ServedCard served_card{FaultyCard(parsed->plan), FlushHold(parsed->plan.hold_flush_after_write,
                                                             announce_hold, await_release)};
  // In the foreground, so that whoever started it can wait for it by its process id.
  std::vector<std::string> fuse_arguments{argv[0], "-f", "-o", "fsname=varnok-fault",
                                          parsed->mount_point};
  std::vector<char*> fuse_argv;
  for (std::string& argument : fuse_arguments)
    fuse_argv.push_back(argument.data());
  const fuse_operations ops = operations();
  return fuse_main(static_cast<int>(fuse_argv.size()), fuse_argv.data(), &ops, &served_card);
}
