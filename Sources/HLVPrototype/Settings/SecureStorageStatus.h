#pragma once

namespace hlv {

// What a store that keeps its data in an encrypted local file tells the interface: whether
// the last operation on its file worked, or that one waits for the user to unlock the keyring.
enum class SecureStorageStatus { available, unavailable, waitingForUnlock };

} // namespace hlv
