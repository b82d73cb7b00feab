// Values of the mask parameter, at load time and through its file, case by
// case from the shared table: its 2.6.18 column, the kernel that the host
// kernel is.
#include <vector>

#include "booted_kernel.hpp"
#include "case_table.hpp"

namespace brezlo_test {
namespace {

struct SettingCase {
  std::string value;
  std::string result;  // on 2.6.18: the value mask holds, or EINVAL / ERANGE
  int line;

  [[nodiscard]] int error() const {
    return result == "EINVAL" ? -EINVAL : result == "ERANGE" ? -ERANGE : 0;
  }
};

void PrintTo(const SettingCase &c, std::ostream *out) {
  *out << "line " << c.line << ": [" << c.value << "]";
}

std::vector<SettingCase> read_cases() {
  std::vector<SettingCase> cases;
  for (const auto &[number, fields] : read_case_table(CASES_DIR "/mask-settings.txt", 3))
    cases.push_back({fields[0], fields[1], number});
  return cases;
}

class MaskSetting : public BootedKernel, public ::testing::WithParamInterface<SettingCase> {};

TEST_P(MaskSetting, AtLoadTime) {
  const SettingCase &c = GetParam();
  const int result = load("mask=" + c.value);
  if (c.error() != 0) {
    EXPECT_EQ(result, c.error());
    EXPECT_EQ(kernel.log().dmesg(), "brezlo: `" + c.value + "' invalid for parameter `mask'\n");
    EXPECT_FALSE(kernel.modules().loaded("brezlo"));
    EXPECT_EQ(kernel.stat_mode(control_file), -ENOENT);
  } else {
    ASSERT_EQ(result, 0);
    EXPECT_EQ(root.read_file(mask_file).data, c.result + "\n");
  }
}

TEST_P(MaskSetting, ThroughTheParameterFile) {
  const SettingCase &c = GetParam();
  ASSERT_EQ(load("mask=3"), 0);
  const std::string line = c.value + "\n";
  EXPECT_EQ(root.write_file(mask_file, line),
            c.error() != 0 ? c.error() : static_cast<long>(line.size()));
  EXPECT_EQ(root.read_file(mask_file).data, (c.error() != 0 ? "3" : c.result) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Table, MaskSetting, ::testing::ValuesIn(read_cases()),
                         [](const auto &info) { return "line" + std::to_string(info.param.line); });

}  // namespace
}  // namespace brezlo_test
