#pragma once
// The answer rules every server conversation shares, whichever request road carried it: strict
// decoding of an answer body, the object form of an answer, and the reassembly of a GET answer
// that the server chose to send in fragments. Pure client logic over decoded maps; the network is
// the caller's. Interface thread (the reassembly awaits the caller's fetch).

#include "base/strict_json.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>

namespace quorvane {

// Nesting limit of server answers, token payloads and envelopes.
inline constexpr int kAnswerMaxDepth = 24;

// Decodes UTF-8 strictly (a malformed sequence is a FormatError) and parses the text with the
// strict parser at the answer nesting limit; an empty text fails with the parser's message.
JsonValue decodeAnswer(const QByteArray& bytes);
// A copy of an object; any other value v as {"items": v}.
JsonObject answerObject(const JsonValue& value);

// `path` with its query kept and "responseOffset" and "responseHash" added or replaced.
QString continuationPath(const QString& path, qint64 offset, const QString& hash);

// Takes a path and returns the decoded answer of the same request on that path, without
// reassembly of its own.
using AnswerFetch = std::function<QCoro::Task<JsonObject>(QString path)>;
// Whether a failure means that the answer changed on the server.
using RestartTest = std::function<bool(std::exception_ptr failure)>;

// Returns `first` unchanged unless it holds "responseFragment"; otherwise fetches and joins the
// continuations, checks size, order and hash, and parses the joined bytes. A failure the restart
// test accepts restarts from `path` at most twice.
QCoro::Task<JsonObject> assembleResponse(JsonObject first, QString path, AnswerFetch fetch, RestartTest restart);

// True for a RemoteFailure whose code is "response_changed".
bool responseChanged(std::exception_ptr failure);

}  // namespace quorvane
