#include "device_cli/shell_reader.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace kalvenor::device_cli {
namespace {

// A device that prints its output in pages, each but the last ending with a paging prompt that reaches the reader
// in two reads, cut at `split`; a space brings the next page. Reads never wait: what has not come is a time-out.
class PagedDevice : public DeviceStream {
 public:
  PagedDevice(std::vector<std::string> pages, std::string_view prompt, std::size_t split) {
    for (std::size_t i = 0; i < pages.size(); ++i) {
      std::vector<std::string> chunks = {pages[i]};
      if (i + 1 < pages.size()) {
        chunks.back() += prompt.substr(0, split);
        chunks.emplace_back(prompt.substr(split));
      } else {
        chunks.back() += "<S>";
      }
      pages_.push_back(std::move(chunks));
    }
    bring_next_page();
  }

  StreamRead read(char* buffer, std::size_t capacity) override { return read_arrived(buffer, capacity); }
  StreamRead read_arrived(char* buffer, std::size_t capacity) override {
    if (arrived_.empty()) return {StreamRead::Kind::Timeout, 0, {}};
    std::string chunk = std::move(arrived_.front());
    arrived_.pop_front();
    const std::size_t size = std::min(capacity, chunk.size());
    std::memcpy(buffer, chunk.data(), size);
    if (size < chunk.size()) arrived_.push_front(chunk.substr(size));
    return {StreamRead::Kind::Data, size, {}};
  }
  bool wait_readable(std::chrono::milliseconds) override { return !arrived_.empty(); }
  bool write(std::string_view bytes) override {
    written_ += bytes;
    if (bytes == " ") bring_next_page();
    return true;
  }
  const std::string& written() const { return written_; }

 private:
  void bring_next_page() {
    if (next_ < pages_.size()) arrived_.insert(arrived_.end(), pages_[next_].begin(), pages_[next_].end());
    ++next_;
  }

  std::vector<std::vector<std::string>> pages_;
  std::size_t next_ = 0;
  std::deque<std::string> arrived_;
  std::string written_;
};

// A paging prompt cut in two by the reads is answered, once, wherever the cut falls, and every page is read.
TEST(ShellReader, APagingPromptSplitAcrossReadsIsAnsweredOnce) {
  const std::vector<std::string> pages = {"display arp\r\nline 1\r\nline 2\r\n", "\r\nline 3\r\nline 4\r\n",
                                          "\r\nline 5\r\n"};
  for (std::string_view prompt : {"  ---- More ----", " --More-- ", "---(more 45%)---", "Press Q to quit",
                                  "lines 1-20 Press any key to continue", "按任意键继续"}) {
    for (std::size_t split = 1; split < prompt.size(); ++split) {
      SCOPED_TRACE(std::string(prompt) + " cut after " + std::to_string(split));
      PagedDevice device(pages, prompt, split);
      OutputBudget budget(std::chrono::minutes(1));
      auto chunk = read_shell_chunk_with_options(device, budget, 3, false, std::nullopt);
      ASSERT_TRUE(chunk) << chunk.error().message;
      EXPECT_EQ(device.written(), "  ");
      for (const char* line : {"line 1", "line 2", "line 3", "line 4", "line 5", "<S>"}) {
        EXPECT_NE(chunk->text.find(line), std::string::npos) << line << "\n" << chunk->text;
      }
    }
  }
}

}  // namespace
}  // namespace kalvenor::device_cli
