// The editor of the user's synonym lists (工具 → 编辑同义词库): the Chinese or English list of
// User/, shown and saved in the code page it is stored in (GBK), beside the shipped list.
#pragma once

#include <string>

#include "platform/HtmlCtrl.h"

namespace rz {

// The user's list file of a language (0 Chinese, 1 English), below the program folder.
std::u16string UserSynonymPath(int language);
// Writes the list in the stored code page; false with a reason when a character has no
// place in it or the file cannot be written.
bool SaveUserSynonyms(int language, const std::u16string& text, std::u16string& error);

class CSynonymEditor : public CRizedeHtmlCtrl {
 public:
  explicit CSynonymEditor(CPageHost& host) : CRizedeHtmlCtrl(host) {}
  void OnInitialUpdate() override;
  void OnDocumentComplete(const std::u16string&) override;
  std::vector<EventEntry> EventTable() override;

 private:
  void Show(int language);
  int language_ = 0;
};

}  // namespace rz
