/*
 * Stores the status program's hot keys in the registry. It tries the default combination first and
 * otherwise asks through the prompt until the probe accepts a choice.
 */
#include "setup/hot_key_setup.h"

#include "setup/registry_values.h"

namespace setup {

int StoreSecondaryHotKey(const SetupMachine& machine) {
  // Stops at the first failed write and returns its error, so SecondKey is not written when
  // SecondModifier failed.
  if (int e = SetMachineDword(machine, kHotKeyKey, "SecondModifier", kDefaultModifiers); e != 0) return e;
  return SetMachineDword(machine, kHotKeyKey, "SecondKey", kDefaultSecondKey);
}

void ChooseHotKeys(const SetupMachine& machine, int mode, const HotKeyProbe& probe,
                   const HotKeyPrompt& prompt) {
  bool stored = false;
  if (mode == 0 && probe && probe({kDefaultModifiers, kDefaultKey})) {
    SetMachineDword(machine, kHotKeyKey, "KeyModifier", kDefaultModifiers);
    SetMachineDword(machine, kHotKeyKey, "VirtualKey", kDefaultKey);
    stored = true;
  }
  StoreSecondaryHotKey(machine);
  if (stored || !prompt) return;
  // Repeats while the prompt returns a choice that lacks a modifier or key or that the probe
  // rejects. Without a probe every choice is rejected, so only closing the prompt ends the loop.
  for (;;) {
    const auto choice = prompt(mode != 0);
    if (!choice) return;
    if (choice->modifiers != 0 && choice->key != 0 && probe && probe(*choice)) {
      SetMachineDword(machine, kHotKeyKey, "KeyModifier", choice->modifiers);
      SetMachineDword(machine, kHotKeyKey, "VirtualKey", choice->key);
      return;
    }
  }
}

}  // namespace setup
