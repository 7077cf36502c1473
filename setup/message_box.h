// Message boxes of the setup library. With a desktop and a Qt application in the process they
// are Qt message boxes; otherwise (an installer on a terminal, the tests) the caption and text
// are printed to standard error and the default answer is taken. Tests may put a handler of
// their own in place, which hears every box and chooses the answer.
#pragma once
#include <functional>
#include <string>

namespace setup {

enum class BoxButtons { kOk, kYesNo };
enum class BoxAnswer { kOk, kYes, kNo };

BoxAnswer ShowMessageBox(const std::string& text, const std::string& caption,
                         BoxButtons buttons = BoxButtons::kOk);

using MessageBoxHandler =
    std::function<BoxAnswer(const std::string& text, const std::string& caption, BoxButtons)>;
// Replaces the handler (nullptr: the default above); returns the one before.
MessageBoxHandler SetMessageBoxHandler(MessageBoxHandler handler);

}  // namespace setup
