#pragma once
// The reader's text of documents on a stream: `wordtext [reader options]
// file...` reads each file with the options and writes its laid-out text.

#include <ostream>
#include <string>
#include <vector>

// The text of one document with those options into text; false when it was
// refused (messages in messages). Throws WordReaderError for damage.
bool DocumentText(const std::string& path, const struct ReaderOptions& options, std::string& text,
                  std::vector<std::string>& messages);

// The tool: 0 when every file was read, 2 when one was refused, 1 damaged.
int RunWordText(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
