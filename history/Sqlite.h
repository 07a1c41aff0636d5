// A thin hold on SQLite: one connection and its prepared statements, each
// closed with its owner. Every failure throws TSqliteError with SQLite's
// code and message, so a caller can tell a damaged file from a full disk.
//
// Threads: a connection and its statements belong to one thread at a time.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

struct sqlite3;
struct sqlite3_stmt;

class TSqliteError : public std::runtime_error {
public:
    TSqliteError(int code, const std::string& message, int systemErrno = 0)
        : std::runtime_error(message), Code(code), SystemErrno(systemErrno) {}
    int Code;         // SQLite's primary result code
    int SystemErrno;  // the operating system's error behind it; 0 when none
    // The file is not a database, or its pages do not hold together.
    bool Damaged() const;
};

class TStatement {
public:
    TStatement(sqlite3* db, const char* sql);
    ~TStatement();
    TStatement(const TStatement&) = delete;
    TStatement& operator=(const TStatement&) = delete;

    // Parameters count from 1, as SQLite's do.
    TStatement& Bind(int index, int64_t value);
    TStatement& Bind(int index, double value);
    TStatement& Bind(int index, const std::string& value);
    TStatement& BindNull(int index);
    // True while there is a row to read; false when done.
    bool Step();
    // Runs a statement that returns no row, and makes it ready again.
    void Run();
    void Reset();

    bool IsNull(int column) const;
    int64_t Int(int column) const;
    double Real(int column) const;
    std::string Text(int column) const;

private:
    sqlite3* FDb;
    sqlite3_stmt* FStatement = nullptr;
};

class TSqlite {
public:
    // Opens the file (SQLITE_OPEN_* flags); throws when it cannot.
    TSqlite(const std::string& path, int flags);
    ~TSqlite();
    TSqlite(const TSqlite&) = delete;
    TSqlite& operator=(const TSqlite&) = delete;

    void Exec(const char* sql);
    int64_t LastInsertId() const;
    sqlite3* Handle() const { return FDb; }

private:
    sqlite3* FDb = nullptr;
};

// SQLite's message for a result code that came without a connection.
[[noreturn]] void ThrowSqlite(sqlite3* db, int code);
