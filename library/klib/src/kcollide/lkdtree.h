// KC::LKdTree: the run-time collision kd-tree as far as this library holds it: the owner of one data
// buffer (a collision blob on the core allocator), released when the tree is destroyed. Decoding and
// traversal belong to the game's reader, not to the build tool.
#pragma once

namespace KC {

class LKdTree {
public:
    // Takes ownership of data, a block from KCORE::MemAlloc (or null).
    explicit LKdTree(void* data = nullptr) : mpData(data) {}
    ~LKdTree();
    LKdTree(const LKdTree&) = delete;
    LKdTree& operator=(const LKdTree&) = delete;

    void* mpData;
};

} // namespace KC
