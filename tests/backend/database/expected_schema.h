/*
 * Supplies the reference text of the table definitions as name and statement pairs, for database
 * tests to compare with. The single function builds and returns a new vector on each call, so a
 * caller may reorder or change its copy without touching another test's. It is a vector and not a
 * map because the order of the pairs is part of what is fixed. No database is opened here and
 * nothing is derived from the production schema, so a change to that schema has to be written here
 * by hand as well.
 */
#pragma once

#include <QString>

#include <utility>
#include <vector>

namespace tolvic::test {

// The twenty table statements of schema version 3, in creation order, as the file format fixes them.
inline std::vector<std::pair<QString, QString>> expectedTableStatements()
{
    // The text counts down to its spacing and quoting. SQLite keeps a table's statement in
    // sqlite_master without IF NOT EXISTS and the final semicolon, so it does not equal these
    // strings character for character. Twelve tables have a TEXT id with NOT NULL spelled out,
    // since SQLite otherwise admits NULL in such a key; the other eight use INTEGER PRIMARY KEY
    // AUTOINCREMENT. Flags are INTEGER with a CHECK for 0 or 1; seen_message may also be NULL, as
    // a CHECK that yields NULL passes. The reason column stands last with a default, as a column
    // added by ALTER TABLE would.
    return {
        {QStringLiteral("user"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "user" ("id" TEXT NOT NULL, "first_name" TEXT NOT NULL, "last_name" TEXT NOT NULL, "country" TEXT NULL, "email" TEXT NOT NULL, "phone" TEXT NULL, "contact_status_id" INTEGER NOT NULL, "profile_picture" TEXT NULL, "account_pickle" TEXT NULL, "created_at" TEXT NOT NULL, "updated_at" TEXT NOT NULL, "deleted_at" TEXT NULL, "face_data" TEXT NULL, PRIMARY KEY ("id"));)sql")},
        {QStringLiteral("user_device"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "user_device" ("id" TEXT NOT NULL, "user_id" TEXT NOT NULL, "name" TEXT NULL, "type" TEXT NULL, "identity_key" TEXT NULL, "created_at" TEXT NOT NULL, "updated_at" TEXT NOT NULL, "deleted_at" TEXT NULL, PRIMARY KEY ("id"));)sql")},
        {QStringLiteral("user_device_session"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "user_device_session" ("id" TEXT NOT NULL, "device_id" TEXT NOT NULL, "session_id" TEXT NOT NULL, "session_pickle" TEXT NOT NULL, "invalid" INTEGER NOT NULL CHECK ("invalid" IN (0, 1)), "created_at" TEXT NOT NULL, "updated_at" TEXT NOT NULL, "deleted_at" TEXT NULL, PRIMARY KEY ("id"));)sql")},
        {QStringLiteral("attachment_blob"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "attachment_blob" ("id" TEXT NOT NULL, "conversation_id" TEXT NOT NULL, "attachment_id" TEXT NOT NULL, "blob_id" TEXT NOT NULL, PRIMARY KEY ("id"));)sql")},
        {QStringLiteral("attachment_message"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "attachment_message" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "message_id" TEXT NOT NULL, "filename" TEXT NOT NULL, "aes_key" TEXT NOT NULL, "hmac_key" TEXT NOT NULL, "mime_type" TEXT NOT NULL, "attachment_id" TEXT NOT NULL, "thumbnail_id" TEXT NOT NULL, "is_locked" INTEGER NOT NULL CHECK ("is_locked" IN (0, 1)), "is_upload" INTEGER NOT NULL CHECK ("is_upload" IN (0, 1)), "upload_status" INTEGER NOT NULL, "download_status" INTEGER NOT NULL, "path" TEXT NULL, "thumb_path" TEXT NULL);)sql")},
        {QStringLiteral("call_history_message"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "call_history_message" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "message_id" TEXT NOT NULL, "duration" INTEGER NOT NULL, "is_video_call" INTEGER NOT NULL CHECK ("is_video_call" IN (0, 1)), "reason" TEXT NOT NULL DEFAULT '');)sql")},
        {QStringLiteral("conversation"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "conversation" ("id" TEXT NOT NULL, "type" INTEGER NOT NULL, "title" TEXT NULL, "logo" TEXT NULL, "created_at" TEXT NOT NULL, "updated_at" TEXT NOT NULL, "deleted_at" TEXT NULL, PRIMARY KEY ("id"));)sql")},
        {QStringLiteral("conversation_member"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "conversation_member" ("id" TEXT NOT NULL, "user_id" TEXT NOT NULL, "conversation_id" TEXT NOT NULL, "status" INTEGER NOT NULL, "created_at" TEXT NOT NULL, "updated_at" TEXT NOT NULL, "deleted_at" TEXT NULL, PRIMARY KEY ("id"));)sql")},
        {QStringLiteral("giphy_message"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "giphy_message" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "message_id" TEXT NOT NULL, "giphy" TEXT NOT NULL);)sql")},
        {QStringLiteral("message"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "message" ("id" TEXT NOT NULL, "sender_id" TEXT NOT NULL, "sender_device_id" TEXT NOT NULL, "conversation_id" TEXT NOT NULL, "opened_at" TEXT NULL, "sent_read_receipt" INTEGER NOT NULL CHECK ("sent_read_receipt" IN (0, 1)), "created_at" TEXT NOT NULL, "updated_at" TEXT NOT NULL, "deleted_at" TEXT NULL, "timed_out_at" TEXT NULL, "burn_at" TEXT NULL, "channel" INTEGER NOT NULL, "type" INTEGER NOT NULL, "quote_uuid" TEXT NULL, "burn_duration" INTEGER NULL, "geofence_lat" REAL NULL, "geofence_lon" REAL NULL, "geofence_radius" REAL NULL, "geofence_name" TEXT NULL, "geofence_address" TEXT NULL, "seen_message" INTEGER NULL CHECK ("seen_message" IN (0, 1)), PRIMARY KEY ("id"));)sql")},
        {QStringLiteral("message_recipient"), QStringLiteral(
                                                  R"sql(CREATE TABLE IF NOT EXISTS "message_recipient" ("id" TEXT NOT NULL, "message_id" TEXT NOT NULL, "user_id" TEXT NOT NULL, "device_id" TEXT NOT NULL, "status" INTEGER NOT NULL, "created_at" TEXT NOT NULL, "updated_at" TEXT NOT NULL, "delivered_at" TEXT NULL, "read_at" TEXT NULL, PRIMARY KEY ("id"));)sql")},
        {QStringLiteral("message_to_decrypt"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "message_to_decrypt" ("id" TEXT NOT NULL, "conversation_id" TEXT NOT NULL, "message_id" TEXT NOT NULL, "sender_id" TEXT NOT NULL, "sender_device_id" TEXT NOT NULL, "session_id" TEXT NOT NULL, "key_type" INTEGER NOT NULL, "ciphertext" TEXT NOT NULL, "created_at" TEXT NOT NULL, PRIMARY KEY ("id"));)sql")},
        {QStringLiteral("message_to_encrypt"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "message_to_encrypt" ("id" TEXT NOT NULL, "message_id" TEXT NOT NULL, "conversation_id" TEXT NOT NULL, "plaintext" TEXT NOT NULL, "notify_receiver" INTEGER NOT NULL CHECK ("notify_receiver" IN (0, 1)), "receiver_device_id" TEXT NOT NULL, "notify" INTEGER NOT NULL CHECK ("notify" IN (0, 1)), "mentioned" INTEGER NOT NULL CHECK ("mentioned" IN (0, 1)), "created_at" TEXT NOT NULL, PRIMARY KEY ("id"));)sql")},
        {QStringLiteral("message_to_send"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "message_to_send" ("id" TEXT NOT NULL, "message_id" TEXT NOT NULL, "conversation_id" TEXT NOT NULL, "recipient_device_id" TEXT NOT NULL, "session_id" TEXT NOT NULL, "key_type" INTEGER NOT NULL, "ciphertext" TEXT NOT NULL, "backup_plaintext" TEXT NOT NULL, "mentioned" INTEGER NOT NULL CHECK ("mentioned" IN (0, 1)), "notify" INTEGER NOT NULL CHECK ("notify" IN (0, 1)), "created_at" TEXT NOT NULL, PRIMARY KEY ("id"));)sql")},
        {QStringLiteral("my_location_message"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "my_location_message" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "message_id" TEXT NOT NULL, "lat" REAL NOT NULL, "lon" REAL NOT NULL);)sql")},
        {QStringLiteral("read_receipts_to_send"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "read_receipts_to_send" ("id" TEXT NOT NULL, "message_id" TEXT NOT NULL, "conversation_id" TEXT NOT NULL, "sender_id" TEXT NOT NULL, "reader_user_id" TEXT NOT NULL, "reader_device_id" TEXT NOT NULL, "created_at" TEXT NOT NULL, PRIMARY KEY ("id"));)sql")},
        {QStringLiteral("request_message"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "request_message" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "message_id" TEXT NOT NULL, "type" INTEGER NOT NULL, "filename" TEXT NULL, "referenced_message_id" TEXT NOT NULL);)sql")},
        {QStringLiteral("system_message"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "system_message" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "message_id" TEXT NOT NULL, "subject_device_id" TEXT NOT NULL, "subject_user_id" TEXT NOT NULL, "subject_conversation_id" TEXT NOT NULL, "type" INTEGER NOT NULL);)sql")},
        {QStringLiteral("text_message"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "text_message" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "message_id" TEXT NOT NULL, "text" TEXT NOT NULL);)sql")},
        {QStringLiteral("text_message_mention"),
         QStringLiteral(
             R"sql(CREATE TABLE IF NOT EXISTS "text_message_mention" ("id" INTEGER NOT NULL PRIMARY KEY AUTOINCREMENT, "text_message_id" INTEGER NOT NULL, "user_id" TEXT NOT NULL, "start_index" INTEGER NOT NULL, "length" INTEGER NOT NULL);)sql")},
    };
}

} // namespace tolvic::test
