// The core's own check of the workbench's reads, on the table the interface's check is tested with.
#include "device_cli/read_only_command.hpp"
#include "device_cli/terminal_text.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

namespace kalvenor::device_cli {
namespace {

nlohmann::json read_table() {
  std::ifstream in(KALVENOR_READ_ONLY_CASES);
  EXPECT_TRUE(in) << KALVENOR_READ_ONLY_CASES;
  return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}), nullptr, false);
}

TEST(ReadOnlyCommands, AgreeWithTheInterfaceOnEveryCase) {
  const auto table = read_table();
  ASSERT_TRUE(table.is_object() && table.contains("reads") && table.contains("refused"));
  for (const auto& command : table["reads"]) {
    EXPECT_EQ(read_only_refusal(command.get<std::string>()), std::nullopt) << command.get<std::string>();
  }
  for (const auto& refused : table["refused"]) {
    const auto command = refused[0].get<std::string>();
    const auto refusal = read_only_refusal(command);
    ASSERT_TRUE(refusal.has_value()) << command;
    EXPECT_EQ(*refusal, refused[1].get<std::string>()) << command;
  }
  EXPECT_GT(table["refused"].size(), 20u);
  EXPECT_EQ(read_only_refusal("display " + std::string(600, 'x')), "too_long");
}

TEST(ReadOnlyCommands, AJobNamesItsReasonAndAdmitsOnlyPagingOffBeforeTheRead) {
  EXPECT_EQ(check_read_only_job("display version", {"screen-length 0 temporary"}), std::nullopt);
  EXPECT_EQ(check_read_only_job("show version", {"terminal length 0", " "}), std::nullopt);
  const auto refused = check_read_only_job("ip netns exec mgmt rm -rf ./x", {});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(*refused, "只读查询被拒绝，未连接设备：命令会变更设备或主机的配置或状态");
  // A change smuggled in as a pre-command is refused as well.
  EXPECT_EQ(check_read_only_job("display version", {"system-view"}), read_only_refusal_message("changes_state"));
}

// The paging-off line each vendor's commands send before a read (the interface checks its defaults against the same
// lists) is admitted, alone or beside a blank; anything else before the read refuses the job.
TEST(ReadOnlyCommands, AdmitsEveryVendorsPagingOffLineBeforeARead) {
  const auto table = read_table();
  ASSERT_TRUE(table.contains("pagingOff") && table.contains("notPagingOff"));
  for (const auto& line : table["pagingOff"]) {
    const auto text = line.get<std::string>();
    EXPECT_EQ(check_read_only_job("show version", {text}), std::nullopt) << text;
    EXPECT_EQ(check_read_only_job("show version", {"", "  " + text + " "}), std::nullopt) << text;
    EXPECT_TRUE(is_paging_off_line(text)) << text;
  }
  for (const auto& line : table["notPagingOff"]) {
    const auto text = line.get<std::string>();
    EXPECT_EQ(check_read_only_job("show version", {"environment no more", text}),
              read_only_refusal_message("changes_state"))
        << text;
    EXPECT_FALSE(is_paging_off_line(text)) << text;
  }
}

}  // namespace
}  // namespace kalvenor::device_cli
