/*
 * Checks how a mount's two option lists from mountinfo, per-mount and superblock, become the flags
 * word and data string for mounting it again: each row fills a MountEntry and compares both
 * results of mount_arguments_of.
 */
#include "platform/linux/linux_mount_restore.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

namespace varnok {
namespace {

TEST(LinuxMountRestoreTest, MountsBackWithTheFlagsAndOptionsMountinfoShows) {
  struct Case {
    const char* options;
    const char* super_options;
    unsigned long flags;
    const char* data;
  };
  // In the second row ro stands in both lists, yet it gives MS_RDONLY once and only norecovery
  // stays in the data.
  const Case cases[] = {
      {"rw,nosuid,nodev,relatime", "rw,errors=remount-ro", MS_NOSUID | MS_NODEV | MS_RELATIME,
       "errors=remount-ro"},
      {"ro,noexec,noatime", "ro,norecovery", MS_RDONLY | MS_NOEXEC | MS_NOATIME, "norecovery"},
      {"rw,relatime", "rw,fmask=0022,dmask=0022,codepage=437,shortname=mixed", MS_RELATIME,
       "fmask=0022,dmask=0022,codepage=437,shortname=mixed"},
      {"rw", "rw", 0, ""},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.options);
    MountEntry mount;
    mount.options = test.options;
    mount.super_options = test.super_options;
    const MountArguments arguments = mount_arguments_of(mount);
    EXPECT_EQ(arguments.flags, test.flags);
    EXPECT_EQ(arguments.data, test.data);
  }
}

}  // namespace
}  // namespace varnok
