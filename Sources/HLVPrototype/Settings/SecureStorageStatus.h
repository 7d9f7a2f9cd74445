#pragma once

namespace hlv {

// What a store that keeps its data in an encrypted local file tells the interface: whether
// the last operation on its file worked.
enum class SecureStorageStatus { available, unavailable };

} // namespace hlv
