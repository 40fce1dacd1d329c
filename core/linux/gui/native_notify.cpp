// User notifications over libnotify, kept by id so that an update replaces what the id shows.
#include "core/linux/gui/native_notify.h"

#include <libnotify/notify.h>

#include <cstring>
#include <string>

#include "core/certs/build_info.h"
#include "core/linux/gui/native_ui.h"
#include "core/runtime/string.h"
#include "core/runtime/unicode.h"

namespace {

// Keys are the caller's ids packed with GINT_TO_POINTER and values hold one notification reference
// each, which NativeUI_ReleaseUserNotification drops when an entry is removed or the table is
// destroyed.
GHashTable* g_shown = nullptr; // id -> NotifyNotification

bool Started() {
    // libnotify is started only once; a failed start leaves the table unmade, so every later call
    // tries again.
    if (!notify_is_initted() && !notify_init(QVR_BUILD_PRODUCT_NAME)) return false;
    // The table is made only after libnotify has started and stays until NativeNotify_RemoveAll
    // destroys it.
    if (g_shown == nullptr) g_shown = g_hash_table_new_full(g_direct_hash, g_direct_equal, nullptr, NativeUI_ReleaseUserNotification);
    return true;
}

// The server closed it (expired, dismissed): the id shows nothing any more.
void Closed(NotifyNotification* notification, gpointer id) {
    // An id that shows something else by now, such as one removed and shown again, keeps its newer
    // notification: only the closed object's own entry goes.
    if (g_shown && g_hash_table_lookup(g_shown, id) == notification) g_hash_table_remove(g_shown, id);
}

// Servers that read markup in the body would take "<" and "&" of the text as markup; the text is
// shown as it is.
std::string BodyText(const std::string& text) {
    GList* caps = notify_get_server_caps();
    // The "body-markup" capability decides whether the body must be escaped; the list's strings
    // and links are freed right after.
    const bool markup = g_list_find_custom(caps, "body-markup", (GCompareFunc)strcmp) != nullptr;
    g_list_free_full(caps, g_free);
    if (!markup) return text;
    gchar* escaped = g_markup_escape_text(text.c_str(), (gssize)text.size());
    std::string out = escaped;
    g_free(escaped);
    return out;
}

} // namespace

// Answers 1 even when libnotify cannot start; NativeNotify_Update retries the start.
int64_t NativeNotify_Init() {
    Started();
    return 1;
}

int64_t NativeNotify_RemoveAll() {
    // Destroying the table drops every notification it holds, and uninit lets a later Started
    // begin again.
    if (g_shown) g_hash_table_destroy(g_shown);
    g_shown = nullptr;
    if (notify_is_initted()) notify_uninit();
    return 1;
}

int64_t NativeNotify_Update(void*, int32_t id, void*, int32_t level, const char* title, const char* text) {
    if (!Started()) return 0;
    // Title and text are decoded into fixed buffers; a null stays empty.
    char decodedTitle[NATIVENOTIFY_TEXT_SIZE] = "";
    char decodedText[NATIVENOTIFY_TEXT_SIZE] = "";
    if (title) StringUtf8_DecodeString(title, decodedTitle, sizeof decodedTitle);
    if (text) StringUtf8_DecodeString(text, decodedText, sizeof decodedText);
    std::string summary = decodedTitle, body = decodedText;
    // Level 2 with title "Disk" and text "full" shows summary "Error" and body "Disk\nfull"; level
    // 1 reads "Warning"; other levels keep the title as summary.
    if (level == 1 || level == 2) {
        summary = level == 2 ? "Error" : "Warning";
        body = decodedTitle[0] ? std::string(decodedTitle) + "\n" + decodedText : decodedText;
    }
    body = BodyText(body);
    const gpointer key = GINT_TO_POINTER(id);
    NotifyNotification* notification = NOTIFY_NOTIFICATION(g_hash_table_lookup(g_shown, key));
    if (notification) {
        notify_notification_update(notification, summary.c_str(), body.c_str(), nullptr);
    } else {
        notification = notify_notification_new(summary.c_str(), body.c_str(), nullptr);
        // The signal carries the id, not the table, so Closed finds the entry itself.
        g_signal_connect(notification, "closed", G_CALLBACK(Closed), key);
    }
    // Urgency is set on every call, so an id reused after an error goes back to normal.
    notify_notification_set_urgency(notification, level == 2 ? NOTIFY_URGENCY_CRITICAL : NOTIFY_URGENCY_NORMAL);
    const bool shown = notify_notification_show(notification, nullptr);
    // A new notification that was shown goes into the table, which takes its reference; one that
    // failed is dropped, while a known one stays even when its update fails.
    if (shown && g_hash_table_lookup(g_shown, key) == nullptr) {
        g_hash_table_insert(g_shown, key, notification);
    } else if (!shown && g_hash_table_lookup(g_shown, key) != notification) {
        g_object_unref(notification);
    }
    return shown ? 1 : 0;
}

int64_t NativeNotify_Remove(void*, int32_t id) {
    if (g_shown == nullptr) return 0;
    const gpointer key = GINT_TO_POINTER(id);
    // Unknown ids answer 0.
    NotifyNotification* notification = NOTIFY_NOTIFICATION(g_hash_table_lookup(g_shown, key));
    if (notification == nullptr) return 0;
    notify_notification_close(notification, nullptr);
    // Removing unrefs the notification; the closed signal that may follow finds no entry.
    g_hash_table_remove(g_shown, key);
    return 1;
}

int64_t NativeNotify_Add(void*, int32_t) { return 1; }
