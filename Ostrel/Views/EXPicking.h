// Object picking in OpenGL selection mode.  Drawing code labels each pickable object it draws
// with two names on the name stack, a pick name (its class's pickName()) and then the object's
// index, and pops both after the object; an object drawn inside another pushes its pair on
// top of its parent's.  Every hit record then reads the root pair (kEXPickRootName, 0) and
// one pair per level from the outermost object to the innermost, and the records become a
// tree of EXPickEntry: each pair asks the object of the entry above it for its child
// (EXPicking::childObjectWithPickName).  Entries are never merged: an object hit in several
// records gets one entry per record.
//
// Threads: the main thread, like the views that pick.
#pragma once

#include <GL/gl.h>

#include <cstdint>
#include <memory>
#include <vector>

inline constexpr uint32_t kEXPickRootName = 4096;
// The words of the selection buffer a view lends OpenGL.
inline constexpr uint32_t kEXPickBufferSize = 4096;

// Anything an entry can stand for.  A class gives its own pick name by hiding pickName().
class EXPickable {
public:
    virtual ~EXPickable() = default;
    static uint32_t pickName() { return 0; }
};

// An object that hands out the child object a (name, index) pair names.
class EXPicking : public virtual EXPickable {
public:
    // The child, or null.
    virtual std::shared_ptr<EXPickable> childObjectWithPickName(uint32_t name, int32_t index) = 0;
};

struct EXPickPoint {
    float x = 0, y = 0;
};

class EXPickEntry {
public:
    EXPickEntry() = default;
    EXPickEntry(uint32_t name, int32_t index, std::shared_ptr<EXPickable> object, EXPickPoint point = {})
        : name_(name), index_(index), object_(std::move(object)), point_(point) {}
    static std::shared_ptr<EXPickEntry> pickEntryWithName(uint32_t name, int32_t index,
                                                          std::shared_ptr<EXPickable> object, EXPickPoint point = {}) {
        return std::make_shared<EXPickEntry>(name, index, std::move(object), point);
    }

    void addChild(std::shared_ptr<EXPickEntry> child) { children_.push_back(std::move(child)); }
    const std::vector<std::shared_ptr<EXPickEntry>>& children() const { return children_; }
    const std::shared_ptr<EXPickable>& object() const { return object_; }
    uint32_t name() const { return name_; }
    int32_t index() const { return index_; }
    EXPickPoint point() const { return point_; }

    // The tree of `hits` records in `buffer` (`words` long): a root entry (kEXPickRootName, 0,
    // `root`) with one chain of entries per record.  No records (hits <= 0, as after an
    // overflow) gives the bare root; a record reaching past the buffer's end ends the walk.
    // Throws EXException "Picking names mismatch, they should be provided as 2-uple,
    // first=name, second=index." (empty reason) for a record with an odd name count.
    static std::shared_ptr<EXPickEntry> treeFromHits(const GLuint* buffer, size_t words, GLint hits,
                                                     std::shared_ptr<EXPickable> root);

private:
    std::vector<std::shared_ptr<EXPickEntry>> children_;
    uint32_t name_ = 0;
    int32_t index_ = 0;
    std::shared_ptr<EXPickable> object_;
    EXPickPoint point_;
};
