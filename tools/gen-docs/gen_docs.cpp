// Build-time generator of the option documentation: the OPTIONS section of the manual page
// and the bash completion, both from the option table that prints the help text, so that
// neither can drift from what the program accepts and lists.
//
//   lumaweld-gen-docs man TEMPLATE OUTPUT VERSION DATE
//   lumaweld-gen-docs completion OUTPUT
//
// In the template, a line "@OPTIONS@" becomes the OPTIONS section body; "@VERSION@" and
// "@DATE@" are replaced wherever they stand.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "driver/options.h"

namespace {

using lumaweld::OptionEntry;
using lumaweld::OptionGroup;
using lumaweld::Options;
using lumaweld::ValueForm;

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

std::string trim_left(const std::string& text) {
  const std::size_t first = text.find_first_not_of(' ');
  return first == std::string::npos ? std::string() : text.substr(first);
}

// Text for a roff input line. A hyphen inside an option name is a minus (\-) so that the
// rendered page can be copied into a shell; a hyphen inside an ordinary word stays one.
std::string roff_text(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t word_end = std::min(text.find(' ', i), text.size());
    const std::string word = text.substr(i, word_end - i);
    const std::size_t first = word.find_first_not_of("([\"'");
    const bool option_word = first != std::string::npos && word.compare(first, 2, "--") == 0;
    for (char c : word) {
      if (c == '\\') {
        out += "\\e";
      } else if (c == '-' && option_word) {
        out += "\\-";
      } else {
        out += c;
      }
    }
    if (word_end < text.size()) out += ' ';
    i = word_end + 1;
  }
  // A control character at the start of an input line would make it a request.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

std::string roff_option(const char* name) {
  std::string out;
  for (const char* c = name; *c; ++c) out += *c == '-' ? std::string("\\-") : std::string(1, *c);
  return out;
}

// A continuation line of a help text that holds a name, a gap of two or more blanks and a
// description (the file list of --debug-blend).
bool split_two_columns(const std::string& line, std::string& name, std::string& description) {
  const std::string body = trim_left(line);
  const std::size_t gap = body.find("  ");
  if (gap == std::string::npos || gap == 0) return false;
  name = body.substr(0, gap);
  description = trim_left(body.substr(gap));
  return !description.empty() && name.find(' ') == std::string::npos;
}

void write_help_roff(std::ostream& out, const char* help) {
  const std::vector<std::string> lines = split_lines(help);
  bool in_columns = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string name;
    std::string description;
    const bool columns = i > 0 && split_two_columns(lines[i], name, description);
    if (columns && !in_columns) out << ".RS\n.PD 0\n";
    if (!columns && in_columns) out << ".PD\n.RE\n";
    in_columns = columns;
    if (columns) {
      out << ".TP 14\n.B " << roff_text(name) << '\n' << roff_text(description) << '\n';
    } else {
      if (i > 0) out << ".br\n";
      out << roff_text(trim_left(lines[i])) << '\n';
    }
  }
  if (in_columns) out << ".PD\n.RE\n";
}

// Other rows of the same group that set the same variable.
std::vector<const OptionEntry*> siblings(const OptionGroup& group, const OptionEntry& row) {
  std::vector<const OptionEntry*> rows;
  for (const OptionEntry& other : group.rows) {
    if (&other != &row && other.variable == row.variable && other.help) rows.push_back(&other);
  }
  return rows;
}

void write_options_section(std::ostream& out) {
  out << ".\\\" Generated from the program's option table; edit the table, not this text.\n";
  for (const OptionGroup& group : lumaweld::option_groups()) {
    out << ".SS \"" << roff_text(group.title) << "\"\n";
    for (const OptionEntry& row : group.rows) {
      if (!row.help) continue;
      if (row.take && row.form != ValueForm::name) {
        // A measurement's help is prose wrapped for the terminal: one filled paragraph.
        out << ".TP\n.B " << roff_option(row.name) << '\n';
        std::string prose;
        for (const std::string& line : split_lines(row.help))
          prose += (prose.empty() ? "" : " ") + trim_left(line);
        out << roff_text(prose) << '\n';
        continue;
      }
      if (row.take) {
        // The value's name in italics: ".BI \-\-out\-dir= DIR".
        const std::string prefix = lumaweld::option_word(row) + "=";
        out << ".TP\n.BI " << roff_option(prefix.c_str()) << ' ' << (row.name + prefix.size()) << '\n';
      } else {
        out << ".TP\n.B " << roff_option(row.name) << '\n';
      }
      write_help_roff(out, row.help);
    }
  }
  // Rows without a help text are accepted but never listed by the program.
  const Options defaults;
  bool first = true;
  for (const OptionGroup& group : lumaweld::option_groups()) {
    for (const OptionEntry& row : group.rows) {
      if (row.help) continue;
      out << (first ? ".PP\nAlso accepted, though the program does not list them:\n" : ",\n");
      first = false;
      out << ".B " << roff_option(row.name) << '\n';
      std::string note = row.is_set(defaults) ? "the default" : "";
      const std::vector<const OptionEntry*> others = siblings(group, row);
      for (std::size_t i = 0; i < others.size(); ++i) {
        if (i == 0) {
          note += note.empty() ? "undoing " : ", undoing ";
        } else {
          note += i + 1 == others.size() ? " and " : ", ";
        }
        note += roff_option(others[i]->name);
      }
      if (!note.empty()) out << '(' << note << ')';
    }
  }
  if (!first) out << ".\n";
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

int write_man_page(const char* template_path, const char* output_path, const std::string& version,
                   const std::string& date) {
  std::ifstream in(template_path);
  if (!in) {
    std::fprintf(stderr, "gen-docs: cannot read %s\n", template_path);
    return 1;
  }
  std::ostringstream page;
  std::string line;
  bool options_done = false;
  while (std::getline(in, line)) {
    if (line == "@OPTIONS@") {
      write_options_section(page);
      options_done = true;
      continue;
    }
    page << replace_all(replace_all(line, "@VERSION@", version), "@DATE@", date) << '\n';
  }
  if (!options_done) {
    std::fprintf(stderr, "gen-docs: %s has no @OPTIONS@ line\n", template_path);
    return 1;
  }
  std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
  out << page.str();
  out.close();
  if (!out) {
    std::fprintf(stderr, "gen-docs: cannot write %s\n", output_path);
    return 1;
  }
  return 0;
}

int write_completion(const char* output_path) {
  std::string words;
  for (const OptionGroup& group : lumaweld::option_groups()) {
    for (const OptionEntry& row : group.rows) {
      if (!words.empty()) words += ' ';
      if (row.take) {
        words += lumaweld::option_word(row) + (row.form == ValueForm::optional ? "" : "=");
      } else {
        words += row.name;
      }
      if (row.short_name) words += std::string(" ") + row.short_name;
    }
  }
  std::ofstream out(output_path, std::ios::binary | std::ios::trunc);
  out << "# bash completion for lumaweld; generated from the program's option table.\n"
         "_lumaweld() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\"\n"
         "  if [[ \"$cur\" == -* ]]; then\n"
         "    mapfile -t COMPREPLY < <(compgen -W \""
      << words
      << "\" -- \"$cur\")\n"
         "    # An option that takes its value after '=' gets no space behind it.\n"
         "    [[ ${#COMPREPLY[@]} -eq 1 && \"${COMPREPLY[0]}\" == *= ]] && compopt -o nospace 2>/dev/null\n"
         "    return 0\n"
         "  fi\n"
         "  # Raw files; bash-completion's _filedir when it is loaded, plain names otherwise.\n"
         "  if declare -F _filedir >/dev/null 2>&1; then\n"
         "    _filedir '@([cC][rR]2|[dD][nN][gG])'\n"
         "  else\n"
         "    compopt -o filenames 2>/dev/null\n"
         "    mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
         "  fi\n"
         "}\n"
         "complete -F _lumaweld lumaweld\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "gen-docs: cannot write %s\n", output_path);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "man" && argc == 6) return write_man_page(argv[2], argv[3], argv[4], argv[5]);
  if (mode == "completion" && argc == 3) return write_completion(argv[2]);
  std::fprintf(stderr,
               "usage: lumaweld-gen-docs man TEMPLATE OUTPUT VERSION DATE\n"
               "       lumaweld-gen-docs completion OUTPUT\n");
  return 2;
}
