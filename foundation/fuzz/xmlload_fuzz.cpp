// Loads arbitrary text both ways XMLHelper can: through its own reading of
// texts in the tree writers' form, and always through Mini-XML's parser.
//
// Checks that the two give the same nodes (or both nothing): the own reading
// takes only what it can make exactly as the parser does.

#include <cstdint>
#include <string>

#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/xmlhelper.h"

namespace {

// A tree's nodes, one a line: depth, kind, name or text, attributes.
void Describe(mxml_node_t* node, int depth, std::string& out) {
  for (; node; node = mxmlGetNextSibling(node)) {
    out.append(static_cast<size_t>(depth), ' ');
    if (mxmlGetType(node) == MXML_ELEMENT) {
      out += "element [";
      out += mxmlGetElement(node);
      out += ']';
      for (int i = 0; i < mxmlElementGetAttrCount(node); ++i) {
        const char* name = nullptr;
        const char* value = mxmlElementGetAttrByIndex(node, i, &name);
        out += std::string(" ") + name + "=[" + value + "]";
      }
      out += '\n';
      Describe(mxmlGetFirstChild(node), depth + 1, out);
    } else if (mxmlGetType(node) == MXML_OPAQUE) {
      out += "text [";
      out += mxmlGetOpaque(node);
      out += "]\n";
    } else {
      out += "kind " + std::to_string(mxmlGetType(node)) + "\n";
    }
  }
}

std::string Loaded(mxml_node_t* holder) {
  if (!holder) return "nothing";
  std::string out;
  Describe(holder, 0, out);
  mxmlDelete(holder);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Deep nesting only makes the parser slow, not different.
  if (size > 64 * 1024) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string own = Loaded(XMLHelper::LoadUnderHolder(text.c_str()));
  const std::string parsed = Loaded(XMLHelper::LoadUnderHolderByMiniXML(text.c_str()));
  if (own != parsed) {
    std::fprintf(stderr, "own reading:\n%s\nparser:\n%s\n", own.c_str(), parsed.c_str());
  }
  FUZZ_CHECK(own == parsed);
  return 0;
}
