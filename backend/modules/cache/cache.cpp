#include "modules/cache/cache.h"

namespace cache {

std::mutex Lock;
std::unordered_map<std::string, std::shared_ptr<structs::WebClient>> WebClients;
std::unordered_map<std::string, std::shared_ptr<structs::MinecraftClient>> MinecraftClients;
std::unordered_map<const ws::Connection*, std::shared_ptr<structs::WebClient>> WebClientsByConn;

}  // namespace cache
