#include "knowledge_base/chunking.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "knowledge_base/chunk_metadata.hpp"
#include "knowledge_base/cl100k.hpp"
#include "platform/text.hpp"

namespace kalvenor::knowledge_base {

namespace {

// Chunks below this many tokens carry too little to be worth an embedding.
constexpr std::size_t kMinChunkTokens = 20;
// A table or fenced paragraph is kept whole up to this many times the maximum; past it, it is cut like prose
// so that no chunk outgrows what an embedding request takes.
constexpr std::size_t kHeldWholeFactor = 8;
constexpr std::size_t kCharsPerToken = 4;
constexpr std::size_t kMaxChapterHeadingChars = 32;

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::size_t char_count(std::string_view text) {
  return static_cast<std::size_t>(
      std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The last `chars` characters of `text` (all of it when shorter).
std::string_view last_chars(std::string_view text, std::size_t chars) {
  std::size_t at = text.size();
  for (std::size_t seen = 0; at > 0 && seen < chars;) {
    --at;
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80) ++seen;
  }
  return text.substr(at);
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Lines ending at "\n" with a "\r" before it dropped; a final "\n" opens no empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, (end == std::string_view::npos ? text.size() : end) - start);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// Pieces between the separators, the blank ones dropped, none trimmed.
std::vector<std::string_view> split_paragraphs(std::string_view content) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (start <= content.size()) {
    std::size_t end = content.find("\n\n", start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view piece = content.substr(start, end - start);
    if (!is_blank(piece)) pieces.push_back(piece);
    start = end + 2;
  }
  return pieces;
}

class RecursiveChunker {
 public:
  RecursiveChunker(const Cl100kEncoder& encoder, std::size_t max_tokens, std::size_t overlap_tokens)
      : encoder_(encoder), max_(max_tokens), overlap_(overlap_tokens) {}

  std::vector<std::string> run(std::string_view content) {
    const bool has_fence = content.find("```") != std::string_view::npos;
    for (std::string_view paragraph : split_paragraphs(content)) {
      std::size_t tokens = encoder_.count(paragraph);
      if (tokens > max_) {
        if (!current_.empty()) emit(current_);
        current_.clear();
        running_ = 0;
        bool inside_fence = has_fence && count_of(content.substr(0, content.find(paragraph)), "```") % 2 == 1;
        bool table = paragraph.find('|') != std::string_view::npos && paragraph.find('\n') != std::string_view::npos;
        if ((inside_fence || table) && tokens <= kHeldWholeFactor * max_) {
          chunks_.emplace_back(paragraph);
        } else {
          walk_lines(paragraph);
        }
        continue;
      }
      running_ += tokens;
      if (running_ > max_) {
        emit(current_);
        restart(paragraph, "\n\n");
      } else {
        if (!current_.empty()) current_ += "\n\n";
        current_ += paragraph;
      }
    }
    if (!is_blank(current_)) emit(current_);
    std::erase_if(chunks_, [&](const std::string& chunk) { return !encoder_.count_reaches(chunk, kMinChunkTokens); });
    return std::move(chunks_);
  }

 private:
  void emit(std::string_view chunk) { chunks_.push_back(trim_white_space(chunk)); }

  void restart(std::string_view next, std::string_view separator) {
    std::string overlap = extract_overlap(current_, encoder_, overlap_);
    current_ = overlap;
    current_ += separator;
    current_ += next;
    running_ = encoder_.count(current_);
  }

  void walk_lines(std::string_view paragraph) {
    std::size_t start = 0;
    while (start <= paragraph.size()) {
      std::size_t end = paragraph.find('\n', start);
      if (end == std::string_view::npos) end = paragraph.size();
      std::string_view line = paragraph.substr(start, end - start);
      running_ += encoder_.count(line);
      if (running_ <= max_ || current_.empty()) {
        if (!current_.empty()) current_ += '\n';
        current_ += line;
      } else {
        emit(current_);
        restart(line, "\n");
      }
      start = end + 1;
    }
  }

  const Cl100kEncoder& encoder_;
  std::size_t max_;
  std::size_t overlap_;
  std::vector<std::string> chunks_;
  std::string current_;
  std::size_t running_ = 0;
};

struct Section {
  std::string heading_path;
  std::string content;
};

std::vector<Section> split_sections(std::string_view text) {
  std::vector<Section> sections;
  std::vector<std::pair<std::size_t, std::string>> stack;
  std::string path;
  std::string buffer;
  auto close = [&] {
    std::string content = trim_white_space(buffer);
    if (!content.empty()) sections.push_back({path, std::move(content)});
    buffer.clear();
  };
  for (std::string_view line : split_lines(text)) {
    std::string trimmed = trim_white_space(line);
    std::size_t hashes = std::min(trimmed.find_first_not_of('#'), trimmed.size());
    std::size_t level = 0;
    if (hashes > 0 && hashes < trimmed.size()) {
      level = hashes;
    } else if (hashes == 0 && is_heading_line(trimmed)) {
      level = 2;
    }
    if (level == 0) {
      if (!buffer.empty() || !is_blank(line)) {
        buffer += line;
        buffer += '\n';
      }
      continue;
    }
    close();
    std::string title = trim_white_space(std::string_view(trimmed).substr(hashes));
    while (!stack.empty() && stack.back().first >= level) stack.pop_back();
    stack.emplace_back(level, std::move(title));
    path.clear();
    for (const auto& [_, name] : stack) {
      if (!path.empty()) path += " > ";
      path += name;
    }
    buffer = line;
    buffer += '\n';
  }
  close();
  return sections;
}

}  // namespace

bool is_heading_line(std::string_view line) {
  static constexpr std::array<std::string_view, 10> kNumberedPrefixes = {"一、", "二、", "三、", "四、", "五、",
                                                                         "六、", "七、", "八、", "九、", "十、"};
  std::string l = trim_white_space(line);
  if (l.empty()) return false;
  if (l.starts_with('#')) return true;
  if (l.starts_with("第") && (l.find("章") != std::string::npos || l.find("节") != std::string::npos)) {
    return char_count(l) <= kMaxChapterHeadingChars;
  }
  for (auto prefix : kNumberedPrefixes) {
    if (l.starts_with(prefix)) return true;
  }
  bool digit = false;
  for (std::string_view rest = l; !rest.empty();) {
    if (rest.front() >= '0' && rest.front() <= '9') {
      digit = true;
      rest.remove_prefix(1);
    } else if (rest.front() == '.') {
      rest.remove_prefix(1);
    } else if (rest.starts_with("、")) {
      rest.remove_prefix(std::string_view("、").size());
    } else {
      break;
    }
  }
  return digit;
}

std::string auto_markdownify(std::string_view text) {
  std::string out;
  for (std::string_view raw : split_lines(text)) {
    std::string line = trim_white_space(raw);
    if (line.empty()) {
      out += '\n';
    } else if (is_heading_line(line)) {
      if (!out.empty() && !out.ends_with("\n\n")) out += '\n';
      out += "## ";
      out += line;
      out += "\n\n";
    } else {
      out += line;
      out += '\n';
    }
  }
  return out;
}

std::string extract_overlap(std::string_view text, const Cl100kEncoder& encoder, std::size_t overlap_tokens) {
  static constexpr std::array<std::string_view, 6> kSentenceMarks = {"。", "！", "？", ".", "!", "?"};
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t at = 0; at <= text.size();) {
    std::size_t mark = 0;
    if (at < text.size()) {
      for (auto candidate : kSentenceMarks) {
        if (text.substr(at).starts_with(candidate)) mark = candidate.size();
      }
    }
    if (at == text.size() || mark > 0) {
      std::string_view piece = text.substr(start, at - start);
      if (!is_blank(piece)) pieces.push_back(piece);
      if (at == text.size()) break;
      at += mark;
      start = at;
    } else {
      ++at;
    }
  }
  std::size_t sum = 0;
  std::size_t first = pieces.size();
  while (first > 0) {
    std::size_t tokens = encoder.count(pieces[first - 1]);
    if (sum + tokens > overlap_tokens) break;
    sum += tokens;
    --first;
  }
  std::string overlap;
  for (std::size_t i = first; i < pieces.size(); ++i) {
    if (i > first) overlap += "。";
    overlap += pieces[i];
  }
  return overlap;
}

std::vector<std::string> chunk_text_recursive(std::string_view content, std::size_t max_tokens,
                                              std::size_t overlap_tokens) {
  const Cl100kEncoder* encoder = Cl100kEncoder::shared();
  if (!encoder) return chunk_text_fallback(content, max_tokens, overlap_tokens);
  return RecursiveChunker(*encoder, max_tokens, overlap_tokens).run(content);
}

std::vector<std::string> chunk_text_fallback(std::string_view content, std::size_t max_tokens,
                                             std::size_t overlap_tokens) {
  const std::size_t budget = kCharsPerToken * max_tokens;
  const std::size_t overlap = kCharsPerToken * overlap_tokens;
  std::vector<std::string> chunks;
  std::string current;
  std::size_t running = 0;
  for (std::string_view paragraph : split_paragraphs(content)) {
    running += char_count(paragraph);
    if (running > budget && !current.empty()) {
      chunks.push_back(trim_white_space(current));
      std::string next(last_chars(current, overlap));
      next += "\n\n";
      next += paragraph;
      current = std::move(next);
      running = char_count(current);
    } else {
      if (!current.empty()) current += "\n\n";
      current += paragraph;
    }
  }
  if (!is_blank(current)) chunks.push_back(trim_white_space(current));
  return chunks;
}

std::vector<std::string> chunk_text_markdown(std::string_view text, std::size_t max_tokens,
                                             std::size_t overlap_tokens) {
  std::vector<std::string> chunks;
  for (auto& section : split_sections(text)) {
    auto pieces = chunk_text_recursive(section.content, max_tokens, overlap_tokens);
    if (pieces.empty()) pieces.push_back(std::move(section.content));
    for (auto& piece : pieces) {
      chunks.push_back(section.heading_path.empty() ? std::move(piece) : "[" + section.heading_path + "]\n\n" + piece);
    }
  }
  return chunks;
}

std::vector<DocumentChunk> build_document_chunks(const ChunkSource& source, const std::vector<std::string>& chunks,
                                                 const std::vector<std::vector<float>>& embeddings) {
  std::vector<DocumentChunk> records;
  const std::size_t n = std::min(chunks.size(), embeddings.size());
  records.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    records.push_back(DocumentChunk{
        .id = source.document_id + "_chunk_" + std::to_string(i),
        .document_id = source.document_id,
        .document_name = source.document_name,
        .content = chunks[i],
        .embedding = embeddings[i],
        .chunk_index = i,
        .metadata = build_chunk_metadata(source.document_type, source.upload_time, source.folder_id, chunks[i]),
    });
  }
  return records;
}

}  // namespace kalvenor::knowledge_base
