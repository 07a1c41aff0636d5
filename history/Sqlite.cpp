#include "history/Sqlite.h"

#include <sqlite3.h>

bool TSqliteError::Damaged() const { return Code == SQLITE_CORRUPT || Code == SQLITE_NOTADB; }

void ThrowSqlite(sqlite3* db, int code) {
    throw TSqliteError(code & 0xff, db ? sqlite3_errmsg(db) : sqlite3_errstr(code),
                       db ? sqlite3_system_errno(db) : 0);
}

TStatement::TStatement(sqlite3* db, const char* sql) : FDb(db) {
    const int rc = sqlite3_prepare_v2(db, sql, -1, &FStatement, nullptr);
    if (rc != SQLITE_OK) ThrowSqlite(db, rc);
}

TStatement::~TStatement() { sqlite3_finalize(FStatement); }

TStatement& TStatement::Bind(int index, int64_t value) {
    if (const int rc = sqlite3_bind_int64(FStatement, index, value); rc != SQLITE_OK)
        ThrowSqlite(FDb, rc);
    return *this;
}

TStatement& TStatement::Bind(int index, double value) {
    if (const int rc = sqlite3_bind_double(FStatement, index, value); rc != SQLITE_OK)
        ThrowSqlite(FDb, rc);
    return *this;
}

TStatement& TStatement::Bind(int index, const std::string& value) {
    if (const int rc =
            sqlite3_bind_text(FStatement, index, value.data(), int(value.size()), SQLITE_TRANSIENT);
        rc != SQLITE_OK)
        ThrowSqlite(FDb, rc);
    return *this;
}

TStatement& TStatement::BindNull(int index) {
    if (const int rc = sqlite3_bind_null(FStatement, index); rc != SQLITE_OK) ThrowSqlite(FDb, rc);
    return *this;
}

bool TStatement::Step() {
    const int rc = sqlite3_step(FStatement);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The error stays on the statement until it is reset.
    sqlite3_reset(FStatement);
    ThrowSqlite(FDb, rc);
}

void TStatement::Run() {
    Step();
    Reset();
}

void TStatement::Reset() {
    sqlite3_reset(FStatement);
    sqlite3_clear_bindings(FStatement);
}

bool TStatement::IsNull(int column) const {
    return sqlite3_column_type(FStatement, column) == SQLITE_NULL;
}

int64_t TStatement::Int(int column) const { return sqlite3_column_int64(FStatement, column); }

double TStatement::Real(int column) const { return sqlite3_column_double(FStatement, column); }

std::string TStatement::Text(int column) const {
    const auto* text = sqlite3_column_text(FStatement, column);
    return text ? std::string(reinterpret_cast<const char*>(text),
                              size_t(sqlite3_column_bytes(FStatement, column)))
                : std::string();
}

TSqlite::TSqlite(const std::string& path, int flags) {
    const int rc = sqlite3_open_v2(path.c_str(), &FDb, flags, nullptr);
    if (rc != SQLITE_OK) {
        const TSqliteError error(rc & 0xff, FDb ? sqlite3_errmsg(FDb) : sqlite3_errstr(rc),
                                 FDb ? sqlite3_system_errno(FDb) : 0);
        sqlite3_close(FDb);
        FDb = nullptr;
        throw error;
    }
    sqlite3_extended_result_codes(FDb, 0);
    // A reader beside the writer waits a little for the writer's lock.
    sqlite3_busy_timeout(FDb, 2000);
}

TSqlite::~TSqlite() { sqlite3_close(FDb); }

void TSqlite::Exec(const char* sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(FDb, sql, nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return;
    const std::string text = message ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    throw TSqliteError(rc & 0xff, text, sqlite3_system_errno(FDb));
}

int64_t TSqlite::LastInsertId() const { return sqlite3_last_insert_rowid(FDb); }
