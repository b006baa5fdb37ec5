#ifndef _WIN32
#include "cli/line_editor.hpp"

#include <histedit.h>
#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vorn::cli {
namespace {

// Marks where the prompt's escape sequences begin and end, so that the editor counts no column for them.
constexpr char kPromptEscape = '\1';
constexpr int kHistorySize = 500;

// libedit decodes typed characters by the locale's character type; the shell's text is UTF-8 whatever the
// environment says.
void use_utf8_character_type() {
  if (std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
  std::setlocale(LC_CTYPE, "C.UTF-8");
}

struct PromptPiece {
  std::string text;
  bool escape = false;
};

// The prompt cut into escape sequences (ESC up to the letter that ends it) and the text between them.
std::vector<PromptPiece> prompt_pieces(std::string_view prompt) {
  std::vector<PromptPiece> pieces;
  while (!prompt.empty()) {
    const bool escape = prompt.front() == '\x1b';
    const std::size_t end = escape ? prompt.find_first_of("ABCDEFGHJKSTfmnsu") : prompt.find('\x1b');
    const std::size_t length = end == std::string_view::npos ? prompt.size() : end + (escape ? 1 : 0);
    pieces.push_back({std::string(prompt.substr(0, length)), escape});
    prompt.remove_prefix(length);
  }
  return pieces;
}

// The prompt with each escape sequence between two kPromptEscape marks. libedit draws a marked sequence only
// in front of a character that follows it, so a sequence at the very end (the colour's reset) goes before the
// prompt's trailing blanks.
std::string marked_prompt(std::string_view prompt) {
  std::vector<PromptPiece> pieces = prompt_pieces(prompt);
  const std::size_t count = pieces.size();
  if (count >= 2 && pieces[count - 1].escape && !pieces[count - 2].escape) {
    std::string& text = pieces[count - 2].text;
    const std::size_t blanks = text.size() - (text.find_last_not_of(' ') + 1);
    if (blanks > 0 && blanks < text.size()) {
      pieces.push_back({text.substr(text.size() - blanks), false});
      text.resize(text.size() - blanks);
    }
  }
  std::string marked;
  for (const PromptPiece& piece : pieces) {
    if (piece.escape) marked.push_back(kPromptEscape);
    marked.append(piece.text);
    if (piece.escape) marked.push_back(kPromptEscape);
  }
  return marked;
}

class LibeditLineEditor : public LineReader {
 public:
  LibeditLineEditor() : editor_(el_init("vorndb_cli", stdin, stdout, stderr)), history_(history_init()) {
    HistEvent event;
    history(history_, &event, H_SETSIZE, kHistorySize);
    history(history_, &event, H_SETUNIQUE, 1);
    el_set(editor_, EL_CLIENTDATA, this);
    el_set(editor_, EL_EDITOR, "emacs");
    // The editor puts the terminal back before the interrupt key or a terminating signal ends the shell.
    el_set(editor_, EL_SIGNAL, 1);
    el_set(editor_, EL_HIST, history, history_);
    el_set(editor_, EL_PROMPT_ESC, &LibeditLineEditor::prompt_of, kPromptEscape);
  }
  ~LibeditLineEditor() override {
    el_end(editor_);  // gives the terminal its own mode back
    history_end(history_);
  }
  LibeditLineEditor(const LibeditLineEditor&) = delete;
  LibeditLineEditor& operator=(const LibeditLineEditor&) = delete;

  std::optional<std::string> read_line(std::string_view prompt) override {
    prompt_ = marked_prompt(prompt);
    int count = 0;
    const char* read = el_gets(editor_, &count);
    if (read == nullptr || count <= 0) return std::nullopt;
    std::string line(read, static_cast<std::size_t>(count));
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (line.find_first_not_of(" \t") != std::string::npos) {
      HistEvent event;
      history(history_, &event, H_ENTER, line.c_str());
    }
    return line;
  }

 private:
  static char* prompt_of(EditLine* editor) {
    void* self = nullptr;
    el_get(editor, EL_CLIENTDATA, &self);
    return static_cast<LibeditLineEditor*>(self)->prompt_.data();
  }

  EditLine* editor_;
  History* history_;
  std::string prompt_;
};

}  // namespace

std::unique_ptr<LineReader> open_terminal_line_editor() {
  if (::isatty(STDIN_FILENO) != 1 || ::isatty(STDOUT_FILENO) != 1) return nullptr;
  use_utf8_character_type();
  return std::make_unique<LibeditLineEditor>();
}

}  // namespace vorn::cli
#endif
