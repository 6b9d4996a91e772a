#pragma once

// The YAML stream of a configuration as libfyaml reads it, and its nodes as the decoder asks of
// them: kinds, scalars, tags, the null, lines, aliases followed, YAML integers.

#include <libfyaml.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ferrobin {

// The document, its diagnostics and the parser that owns them, released together.
struct YamlStream {
  std::string first_error;  // the reader's first error report
  fy_diag* diag = nullptr;
  fy_parser* parser = nullptr;
  fy_document* first = nullptr;
  ~YamlStream() {
    if (first) fy_parse_document_destroy(parser, first);
    if (parser) fy_parser_destroy(parser);
    if (diag) fy_diag_unref(diag);
  }
};

// Parses every document of `text` (a stream is refused whole when any document is not well
// formed) and keeps the first; none when the stream holds no document. Errors read "yaml: line
// N: ...".
[[nodiscard]] Result<void> parseStream(std::string_view text, YamlStream& stream);

std::string_view scalarText(fy_node* n);
std::string_view tagOf(fy_node* n);
// The node an alias stands for (the node itself when it is none); null for an unknown anchor.
fy_node* follow(fy_node* n);
bool isScalar(fy_node* n);
bool isSequence(fy_node* n);
bool isMapping(fy_node* n);
// The YAML null: no value at all, a plain empty, "~" or "null" in one of its spellings, or
// anything tagged !!null.
bool isNull(fy_node* n);
// The line (from 1) where a node starts; 0 when the reader does not say.
int lineOf(fy_node* n);

// A YAML integer: optional sign, then decimal, 0x, 0o, 0b or leading-0 octal digits, with
// underscores between digits; or a number with a fraction or exponent, cut toward zero.
std::optional<int64_t> parseYamlInteger(std::string s);

}  // namespace ferrobin
