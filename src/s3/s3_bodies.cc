/*
 * Reads two kinds of XML request body into plain structures. Each parser loads the whole document
 * into a property tree, looks up the expected root and walks its children in document order,
 * skipping names it does not know. Broken XML, a wrong root, a missing field and an empty list end
 * in the same error.
 */
#include "s3/s3_bodies.h"

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <charconv>
#include <sstream>

namespace ferrobin {

namespace {

namespace pt = boost::property_tree;

constexpr const char* kMalformed =
    "The XML you provided was not well-formed or did not validate against our published schema";
constexpr size_t kMaxDeleteKeys = 1000;

Result<pt::ptree> readXml(std::string_view body) {
  pt::ptree tree;
  // ptree_error is a base of the reader's parse exception, so bad XML becomes an error result here
  // instead of escaping.
  try {
    std::istringstream in{std::string(body)};
    pt::read_xml(in, tree);  // keys keep their blanks: no trimming
  } catch (const pt::ptree_error&) {
    return makeError(kMalformed);
  }
  return tree;
}

std::string trimmed(const std::string& text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

std::string unquoted(std::string text) {
  text = trimmed(text);
  // The size test keeps a lone quote from counting as both ends.
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

}  // namespace

Result<std::vector<CompletedPart>> parseCompletedParts(std::string_view body) {
  auto tree = readXml(body);
  if (!tree) return tree.error();
  auto root = tree->get_child_optional("CompleteMultipartUpload");
  if (!root) return makeError(kMalformed);
  std::vector<CompletedPart> parts;
  for (const auto& [name, node] : *root) {
    if (name != "Part") continue;
    auto number = node.get_optional<std::string>("PartNumber");
    auto etag = node.get_optional<std::string>("ETag");
    if (!number || !etag) return makeError(kMalformed);
    CompletedPart part{.etag = unquoted(*etag)};
    *number = trimmed(*number);
    // The whole text must be a number: " 7 " gives 7 after the trimming, while "7x" and an empty
    // text are refused.
    auto [end, ec] = std::from_chars(number->data(), number->data() + number->size(), part.number);
    if (ec != std::errc() || end != number->data() + number->size()) return makeError(kMalformed);
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return makeError(kMalformed);
  return parts;
}

Result<DeleteList> parseDeleteList(std::string_view body) {
  auto tree = readXml(body);
  if (!tree) return tree.error();
  auto root = tree->get_child_optional("Delete");
  if (!root) return makeError(kMalformed);
  DeleteList list;
  for (const auto& [name, node] : *root) {
    if (name == "Quiet") {
      // Anything but "true" leaves the list not quiet.
      list.quiet = trimmed(node.get_value<std::string>()) == "true";
    } else if (name == "Object") {
      auto key = node.get_optional<std::string>("Key");
      // The count is tested before the push, so key 1000 is kept and key 1001 refuses the whole
      // list.
      if (!key || list.keys.size() == kMaxDeleteKeys) return makeError(kMalformed);
      list.keys.push_back(std::move(*key));
    }
  }
  if (list.keys.empty()) return makeError(kMalformed);
  return list;
}

}  // namespace ferrobin
