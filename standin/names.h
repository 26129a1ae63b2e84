#pragma once
// Host names the stand-in plays over HTTPS. They come from the same compiled-in
// domains as the application's approved-host rules.
#include <string>
#include <vector>

#include "kavro_common/build_config.h"

namespace standin {

inline constexpr const char* kObjectStoreAccountId = "0123456789abcdef0123456789abcdef";
inline constexpr const char* kObjectStoreBucket = "kavro-standin";

inline std::string objectStoreHost() {
    return std::string(kObjectStoreBucket) + "." + kObjectStoreAccountId + "." + KAVRO_CFG_OBJECT_STORE_DOMAIN;
}

inline std::vector<std::string> tlsNames() {
    const std::string store = std::string(kObjectStoreAccountId) + "." + KAVRO_CFG_OBJECT_STORE_DOMAIN;
    const std::string primary = KAVRO_CFG_MEDIA_DOMAIN_PRIMARY;
    const std::string second = KAVRO_CFG_MEDIA_DOMAIN_SECOND;
    return {"localhost",        store,           "*." + store,     primary,
            "*." + primary,     second,          "*." + second,    "*.api." + second,
            "*.api." + primary, "*.userstorage." + second, "*.userstorage." + primary};
}

}  // namespace standin
