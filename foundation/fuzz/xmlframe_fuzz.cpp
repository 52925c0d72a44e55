// Receives framed XML documents from arbitrary bytes, then reads every
// element's value in every typed form and saves the document again.
//
// The bytes arrive through a connection that serves them from memory (a
// socket per input would make the run a hundred times slower); it keeps the
// receive rules of the real one: ReceiveData gives fewer bytes only when the
// peer has closed after some arrived, and a line or block that finds the
// peer closed fails with "closed".
//
// Checks that only HierarchicalExceptions leave the receiver, that a received
// document saves and loads again, and that the escape and date-time text
// forms read back what they wrote.

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "foundation/core/exceptions.h"
#include "foundation/fuzz/fuzzcheck.h"
#include "foundation/net/netconnection.h"
#include "foundation/net/xmlhelper.h"
#include "foundation/text/utfconverter.h"

namespace {

constexpr int kMaxFrames = 8;
constexpr int kMaxElementsRead = 256;
constexpr int kTimeout = 1;
constexpr unsigned char kStrayByte = 0x50;

class CMemoryConnection : public CNetConnection {
public:
  CMemoryConnection(const uint8_t* data, size_t size) : mData(data), mSize(size) {}

  using CNetConnection::ReceiveLine;
  using CNetConnection::SendData;

  void ReceiveData(char* data, unsigned int& length, unsigned int) override {
    if (length == 0) return;
    if (Left() == 0) ThrowNetException(EPIPE, kNetWhenReceive);
    length = static_cast<unsigned int>(std::min<size_t>(length, Left()));
    std::memcpy(data, mData + mPos, length);
    mPos += length;
  }

  bool ReceiveLine(char* data, unsigned int& length, unsigned int) override {
    unsigned int taken = 0;
    while (taken < length) {
      if (Left() == 0) ThrowNetException(EPIPE, kNetWhenReceive);
      const char c = static_cast<char>(mData[mPos++]);
      data[taken++] = c;
      if (c == '\n') {
        length = taken;
        return true;
      }
    }
    return false;
  }

  unsigned int SendData(const char*, unsigned int length, unsigned int) override { return length; }
  void Disconnect() override { mDisconnected = true; }
  unsigned int GetAmountUnread() override { return static_cast<unsigned int>(Left()); }

  size_t Left() const { return mSize - mPos; }
  bool Disconnected() const { return mDisconnected; }

private:
  const uint8_t* mData;
  size_t mSize;
  size_t mPos = 0;
  bool mDisconnected = false;
};

void CheckDateTimeText(const char* text) {
  XMLHelper::DateTime time = 0;
  if (!XMLHelper::ParseDateTime(text, time)) return;
  XMLHelper::DateTime again = 0;
  FUZZ_CHECK(XMLHelper::ParseDateTime(XMLHelper::DateTimeText(time).c_str(), again));
  FUZZ_CHECK(again == time);
}

void CheckEscape(const std::string& text) {
  std::string escaped;
  XMLHelper::EscapeLowAscii(text.c_str(), escaped);
  FUZZ_CHECK(XMLHelper::HasLowAscii(text.c_str()) == (escaped != text.c_str()));
  XMLHelper::UnescapeLowAscii(escaped);
  FUZZ_CHECK(escaped == text.c_str());
}

template <typename T> void Stray(T& value) { std::memset(&value, kStrayByte, sizeof value); }

// Every typed reading of an element's text and of its attributes.
void ReadValues(mxml_node_t* element) {
  std::string text;
  ustring units;
  // Outputs start as stray bytes, as uninitialised variables of a caller
  // would: a getter must never read them.
  bool b;
  int i;
  unsigned int u;
  int64_t i64;
  uint64_t u64;
  float f;
  XMLHelper::DateTime t;
  Stray(b), Stray(i), Stray(u), Stray(i64), Stray(u64), Stray(f), Stray(t);
  if (XMLHelper::GetString(element, nullptr, text, false)) {
    CheckDateTimeText(text.c_str());
    CheckEscape(text);
  }
  XMLHelper::GetString(element, nullptr, text, true);
  XMLHelper::GetString(element, nullptr, units, true);
  XMLHelper::GetBool(element, nullptr, b);
  XMLHelper::GetInt(element, nullptr, i);
  XMLHelper::GetUInt(element, nullptr, u);
  XMLHelper::GetInt64(element, nullptr, i64);
  XMLHelper::GetUInt64(element, nullptr, u64);
  XMLHelper::GetFloat(element, nullptr, f);
  XMLHelper::GetDateTime(element, nullptr, t);
  XMLHelper::GetNextTwinElement(element);
  for (int k = 0; k < mxmlElementGetAttrCount(element); ++k) {
    const char* name = nullptr;
    mxmlElementGetAttrByIndex(element, k, &name);
    if (!name) continue;
    XMLHelper::GetStringAttribute(element, name, text);
    XMLHelper::GetStringAttribute(element, name, units);
    XMLHelper::GetIntAttribute(element, name, i);
    XMLHelper::GetUInt64Attribute(element, name, u64);
    XMLHelper::GetFloatAttribute(element, name, f);
    XMLHelper::GetDateTimeAttribute(element, name, t);
  }
}

// Names of ASCII letters, digits and "_-.:" (or any bytes of 0x80 and more)
// that start with neither a digit nor "-" or ".".
bool IsXMLName(const char* name) {
  if (!name || !*name || std::isdigit(static_cast<unsigned char>(*name)) || *name == '-' || *name == '.')
    return false;
  for (const char* p = name; *p; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':' || c >= 0x80)) return false;
  }
  return true;
}

bool IsUTF8(const char* text) {
  ustring units;
  return text && CUTFConverter::ConvertUTF8toUTF16(std::string(text), units);
}

// XML names only, and UTF-8 text and values only: Mini-XML lets through
// other names, and character references beyond U+10FFFF, and saves them as
// they are in a text it does not load again.
bool IsPlainDocument(mxml_node_t* root) {
  for (mxml_node_t* node = root; node; node = mxmlWalkNext(node, root, MXML_DESCEND)) {
    if (mxmlGetType(node) == MXML_OPAQUE && !IsUTF8(mxmlGetOpaque(node))) return false;
    if (mxmlGetType(node) != MXML_ELEMENT) continue;
    if (!IsXMLName(mxmlGetElement(node))) return false;
    for (int k = 0; k < mxmlElementGetAttrCount(node); ++k) {
      const char* name = nullptr;
      const char* value = mxmlElementGetAttrByIndex(node, k, &name);
      if (!IsXMLName(name) || !IsUTF8(value)) return false;
    }
  }
  return true;
}

void CheckDocument(mxml_node_t* root) {
  int read = 0;
  for (mxml_node_t* node = root; node && read < kMaxElementsRead;
       node = mxmlWalkNext(node, root, MXML_DESCEND)) {
    if (mxmlGetType(node) != MXML_ELEMENT) continue;
    ReadValues(node);
    ++read;
  }
  // What was received can be sent on: it saves, and the text of a plain
  // document loads again.
  const bool plain = IsPlainDocument(root);
  mxml_node_t* document = XMLHelper::NewXML(root);
  std::string text;
  FUZZ_CHECK(XMLHelper::SaveToString(document, text));
  mxml_node_t* again = XMLHelper::LoadFromString(text.c_str());
  if (plain) FUZZ_CHECK(again != nullptr);
  if (again) mxmlDelete(again);
  mxmlDelete(document);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CMemoryConnection connection(data, size);
  for (int frame = 0; frame < kMaxFrames && connection.Left() > 0 && !connection.Disconnected(); ++frame) {
    mxml_node_t* root = nullptr;
    try {
      root = XMLHelper::ReceiveXMLFromConnection(&connection, kTimeout, nullptr);
    } catch (const HierarchicalException&) {
      break;
    }
    if (root) CheckDocument(root);
  }
  return 0;
}
