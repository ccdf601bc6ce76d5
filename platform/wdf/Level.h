#pragma once
// Execution level of the calling thread. Control requests and timers run at passive level;
// the framework runs I/O completion routines at dispatch level, where waiting is not allowed.
namespace lyr::wdf {

enum class Level { Passive = 0, Dispatch = 2 };

[[nodiscard]] Level CurrentLevel();

// Raises (or sets) the calling thread's level for the scope's lifetime.
class LevelScope {
public:
    explicit LevelScope(Level level);
    ~LevelScope();
    LevelScope(const LevelScope&) = delete;
    LevelScope& operator=(const LevelScope&) = delete;

private:
    Level m_previous;
};

}  // namespace lyr::wdf
