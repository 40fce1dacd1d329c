// A request handler for the document loader's tests: every request gets an HTTP connection of its
// own, without a proxy, which the test pumps and releases.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "core/web/web_get_connection.h"
#include "core/web/web_get_request.h"

namespace own_connections {

inline std::vector<WebGetConnection*>& List() {
    static std::vector<WebGetConnection*> connections;
    return connections;
}

inline int64_t Add(WebGetRequest* request) {
    WebGetConnection* connection = nullptr;
    WebGetConnection_Create(&connection);
    WebGetConnection_SetAllowProxy(connection, 0);
    List().push_back(connection);
    return WebGetConnection_RequestAdd(connection, request);
}

inline int64_t Remove(WebGetRequest*) {
    return 1;
}

inline void ProcessAll() {
    for (WebGetConnection* c : List()) WebGetConnection_Process(c);
}

// Lets the connections go once none holds a request, passing `pass` meanwhile (bounded in seconds: a
// busy machine may take a while to end one that a released owner left), and ten times more for what
// their ends post.
inline void ReleaseAll(const std::function<void()>& pass) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::any_of(List().begin(), List().end(), WebGetConnection_RequestPending) &&
           std::chrono::steady_clock::now() < deadline)
        pass();
    for (int i = 0; i < 10; i++) pass();
    for (WebGetConnection*& c : List()) WebGetConnection_Release(&c);
    List().clear();
}

} // namespace own_connections
