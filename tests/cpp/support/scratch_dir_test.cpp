#include "support/scratch_dir.h"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using quorvane::testing::ScratchDir;

namespace {

// Two folders asked for with the same prefix at the same moment are still two folders: a name
// drawn from a seed, a clock or the process alone would give both the same one.
TEST(ScratchDir, EachIsAFolderOfItsOwnRemovedWithItsContents) {
  fs::path first_path, second_path;
  {
    const ScratchDir first("qv_scratch_test_"), second("qv_scratch_test_");
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_TRUE(second.ok()) << second.error();
    first_path = first.path();
    second_path = second.path();
    EXPECT_NE(first_path, second_path);
    for (const fs::path& p : {first_path, second_path}) {
      EXPECT_TRUE(fs::is_directory(p)) << p;
      EXPECT_EQ(p.parent_path(), fs::temp_directory_path()) << p;
      EXPECT_EQ(p.filename().string().rfind("qv_scratch_test_", 0), 0u) << p;
    }
    fs::create_directories(first / "a" / "b");
    std::ofstream(first / "a" / "b" / "f") << "x";
    std::ofstream(first / "top") << "y";
  }
  EXPECT_FALSE(fs::exists(first_path)) << first_path;
  EXPECT_FALSE(fs::exists(second_path)) << second_path;
}

TEST(ScratchDir, ClearEmptiesTheFolderAndKeepsIt) {
  ScratchDir dir("qv_scratch_test_");
  ASSERT_TRUE(dir.ok()) << dir.error();
  fs::create_directories(dir / "cg" / "a" / "b");
  std::ofstream(dir / "cg" / "a" / "b" / "memory.max") << "1";
  std::ofstream(dir / "meminfo") << "MemAvailable: 1 kB\n";
  ASSERT_TRUE(dir.clear()) << dir.error();
  EXPECT_TRUE(fs::is_directory(dir.path()));
  EXPECT_TRUE(fs::is_empty(dir.path()));
  std::ofstream(dir / "again") << "z";
  EXPECT_TRUE(fs::exists(dir / "again"));
}

}  // namespace
