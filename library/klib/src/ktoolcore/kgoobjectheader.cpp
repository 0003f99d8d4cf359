// The object header of every object chunk, the custom-data keys of objects and the name rules that
// turn both into the object's flag word.
#include <cstring>

#include "kcore/kassert.h"
#include "kcore/kprintf.h"
#include "ktoolcore/customdata.h"
#include "ktoolcore/kgoimporter.h"

namespace KTC {

namespace {

// Records of this file name the reader as their location.
// Error-log records name "kgoimporter" as their source, the file this code was split from; the
// name is part of what the tool writes, so it stays (grep for a message's text to find its code).
const char* const kSource = "library/klib/src/ktoolcore/kgoimporter";

// One accepted spelling of a custom-data key and the flag bit it controls. Several keys may share
// a bit: "vis" and "InVisual" both switch InVisual.
struct FlagKey {
    const char* key;
    uint32_t bit;
};

// Tried in this order; the first key that matches ignoring case is used.
const FlagKey kFlagKeys[] = {
    {"VisibleToRaycast", VisibleToRaycast},
    {"IsTestModel", IsTestModel},
    {"IsWriteModel", IsWriteModel},
    {"IsOccluder", IsOccluder},
    {"InVisual", InVisual},
    {"InStageA", InStageA},
    {"InStageB", InStageB},
    {"InStageC", InStageC},
    {"InCollision", InCollision},
    {"IsSprite", IsSprite},
    {"IsCollisionModel", IsCollisionModel},
    {"Split", Split},
    {"LightMapped", LightMapped},
    {"VertexColors", VertexColors},
    {"RaycastOpaque", RaycastOpaque},
    {"RaycastTransparent", RaycastTransparent},
    {"vis", InVisual},
    {"col", InCollision},
    {"bakeVertexAO", bakeVertexAO},
};

// Compares with case. A name shorter than the prefix compares unequal instead of being read past
// its end.
bool StartsWith(const KCORE::String& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

bool Contains(const KCORE::String& s, const char* text) { return s.find(text) != KCORE::String::npos; }

// The last five characters equal `tail`, or the name contains `marker`.
bool EndsWithOrContains(const KCORE::String& s, const char* tail, const char* marker)
{
    // The size test comes first because the pointer would otherwise start before the text. Five is
    // the length of each tail passed here, such as "_lod1" or "_xref".
    return (s.size() >= 5 && EqualsIgnoringCase(s.c_str() + s.size() - 5, tail)) || Contains(s, marker);
}

// The line is the caller's own __LINE__, set just before the record is written. The format must
// take exactly two strings, the object name and then the key.
void LogAt(int line, const char* format, const char* name, const char* key)
{
    KCORE::SetErrorLogLocation(kSource, line);
    KCORE::ErrorLog(format, name, key);
}

// Writes each custom-data entry straight into the object as it is visited, so for repeated keys
// the later entry wins. The object's name and starting flags must be set before the visit, because
// entries test the one and alter the other.
class ObjectKeys : public CustomDataVisitor {
public:
    explicit ObjectKeys(KgoObject* object) : mpObject(object) {}

    void OnEntry(const char* key, const CustomDataValue& value) override
    {
        KgoObject* o = mpObject;
        const char* name = o->mName.c_str();
        // A script computes NaN or an infinity as easily as a number: such a value is refused whatever
        // its key, and so is a numeric text that a key read as a number holds.
        const bool readAsNumber = EqualsIgnoringCase(key, "Density") || EqualsIgnoringCase(key, "CollisionYOffset");
        // Returning here keeps the value away from every key below. Just the first such key is
        // remembered, and ReadObjectHeader refuses the object by it after the visit.
        if ((value.HoldsNumber() || (readAsNumber && value.IsNumber())) && !value.IsFiniteNumber()) {
            if (mNotFinite.empty())
                mNotFinite = key;
            return;
        }
        // A matching flag key ends the entry here, so it reaches neither the text keys nor the
        // illegal-key record below.
        for (const FlagKey& flag : kFlagKeys) {
            if (!EqualsIgnoringCase(key, flag.key))
                continue;
            // The "default value" is whatever the bit already holds, from the initial flags or
            // from an earlier entry.
            if (!value.IsBoolean()) {
                LogAt(__LINE__, "%s : custom data has illegal value for %s (using default value)", name, key);
            } else if (value.GetBool()) {
                o->mFlags |= flag.bit;
            } else {
                o->mFlags &= ~flag.bit;
            }
            return;
        }
        if (EqualsIgnoringCase(key, "dyn") || EqualsIgnoringCase(key, "DynamicType")) {
            // The flags change only when the text was accepted. A later "col" entry that is true
            // sets InCollision again, since entries act in the order they arrive.
            if (TakeText(key, value, o->mDynamicType)) {
                o->mFlags &= ~uint32_t(InCollision | VertexColors);
                o->mFlags |= KGO_FLAG_DYNAMIC;
            }
        } else if (EqualsIgnoringCase(key, "mchn")) {
            TakeText(key, value, o->mMchn);
        } else if (EqualsIgnoringCase(key, "vol")) {
            TakeText(key, value, o->mVol);
        } else if (EqualsIgnoringCase(key, "LodControl")) {
            // A text other than "AlphaFade" is accepted without a record and leaves mAlphaFade as
            // it was.
            if (!value.IsText())
                LogAt(__LINE__, " %s : custom data has illegal value for %s (skipping)", name, key);
            else if (EqualsIgnoringCase(value.GetText(), "AlphaFade"))
                o->mAlphaFade = 1;
        } else if (EqualsIgnoringCase(key, "Density")) {
            if (!value.IsNumber()) {
                LogAt(__LINE__, " %s : custom data has illegal value for %s (skipping)", name, key);
            } else {
                // Truncated toward zero, taken when that gives 0 to 100.
                float density = value.GetNumber();
                // The range is tested before the cast, with both bounds excluded: -0.5 gives 0,
                // 100.9 gives 100, and 101 leaves mDensity unchanged without a record.
                if (density > -1.f && density < 101.f)
                    o->mDensity = int32_t(density);
            }
        } else if (EqualsIgnoringCase(key, "AmbientProbe")) {
            // The presence of the key is enough; its value is not looked at here. An object named
            // as a probe becomes one and loses visual and collision, while another object is
            // marked as using one. The prefix is lower case, which works because the name was
            // lowered beforehand.
            if (StartsWith(o->mName, "ambientprobe")) {
                o->mHeaderAfter[1] &= ~1;
                o->mFlags &= ~uint32_t(InVisual | InCollision);
                o->mFlags |= KGO_FLAG_AMBIENT_PROBE;
            } else {
                o->mFlags |= KGO_FLAG_USES_AMBIENT_PROBE;
            }
        } else if (EqualsIgnoringCase(key, "CollisionYOffset")) {
            // Read by the vehicle build itself.
            if (!value.IsNumber())
                LogAt(__LINE__, "%s : custom data illegal value for %s", name, key);
        } else {
            // An unknown key is logged and otherwise ignored.
            LogAt(__LINE__, "%s : custom data has illegal key %s", name, key);
        }
    }

    // The first key whose number is not finite, or empty.
    KCORE::String mNotFinite;

private:
    // Copies a text value to out. Any other value is reported twice, by assertion and in the error
    // log, and leaves out untouched; the false result lets the caller skip the changes that depend
    // on the text.
    bool TakeText(const char* key, const CustomDataValue& value, KCORE::String& out)
    {
        if (value.IsText()) {
            out = value.GetText();
            return true;
        }
        const char* name = mpObject->mName.c_str();
        K_ASSERT_AT(kSource, __LINE__, false, "false", "%s : custom data has illegal value for %s (skipping)", name,
                    key);
        LogAt(__LINE__, "%s : custom data has illegal value for %s (skipping)", name, key);
        return false;
    }

    // Not owned. The object must outlive the visitor, which ReadObjectHeader keeps on its stack.
    KgoObject* mpObject;
};

// Runs after the custom data, so a name can override a key: "wall_lod1" loses InCollision even if
// its data has "col" set to true. The order inside matters too, since some rules test flags set by
// keys or earlier rules. The name must already be lower case and mLodLevel zero.
void ApplyNameRules(KgoObject* o)
{
    const KCORE::String& name = o->mName;
    uint32_t& flags = o->mFlags;
    const uint32_t kVisualAndCollision = InVisual | InCollision;

    if (EqualsIgnoringCase(name.c_str(), "track"))
        flags |= Split;
    if (StartsWith(name, "^") || Contains(name, "#antiportal"))
        flags |= KGO_FLAG_ANTIPORTAL;

    struct PrefixRule {
        const char* prefix;
        const char* marker;
        uint32_t bit;
    };
    // The main and alt forms of a kind share one bit. The loop does not stop at a match, so a name
    // with several markers collects several bits.
    static const PrefixRule kAiRules[] = {
        {"ai_route_main", "#ai_route_main", KGO_FLAG_AI_ROUTE}, {"ai_safe_main", "#ai_safe_main", KGO_FLAG_AI_SAFE},
        {"ai_race_main", "#ai_race_main", KGO_FLAG_AI_RACE},    {"ai_route_alt", "#ai_route_alt", KGO_FLAG_AI_ROUTE},
        {"ai_safe_alt", "#ai_safe_alt", KGO_FLAG_AI_SAFE},      {"ai_race_alt", "#ai_race_alt", KGO_FLAG_AI_RACE},
    };
    for (const PrefixRule& r : kAiRules)
        if (StartsWith(name, r.prefix) || Contains(name, r.marker))
            flags |= r.bit;

    if (Contains(name, "#startpoint"))
        flags |= KGO_FLAG_START_POINT;
    if (Contains(name, "#checkpoint"))
        flags |= KGO_FLAG_CHECKPOINT;
    if (Contains(name, "#volume"))
        flags |= KGO_FLAG_VOLUME;
    // LightMapped beats VertexColors when both are set, and turns on both model flags even if
    // their keys were false.
    if (flags & LightMapped) {
        flags &= ~uint32_t(VertexColors);
        flags |= IsTestModel | IsWriteModel;
    }
    // Covers a collision model marked by its key. The "#col" rule further down sets the bit later
    // and therefore clears InCollision itself.
    if (flags & IsCollisionModel)
        flags &= ~uint32_t(InCollision);
    // Matches "start" alone or with two more characters: "start01" qualifies, "start1" with its
    // six characters does not.
    if ((name.size() == 5 || name.size() == 7) && StartsWithIgnoringCase(name.c_str(), "start"))
        flags &= ~kVisualAndCollision;
    // Matches "split_" followed by exactly two characters, such as "split_01".
    if (name.size() == 8 && StartsWithIgnoringCase(name.c_str(), "split_"))
        flags &= ~kVisualAndCollision;
    // Shorter names skip all the rules below, so a bare "_lod1" or "#col1" is not treated as a
    // tail or marker.
    if (name.size() < 6)
        return;

    static const char* const kLodTails[] = {"_lod1", "_lod2", "_lod3", "_lod4"};
    static const char* const kLodMarkers[] = {"#lod1", "#lod2", "#lod3", "#lod4"};
    // The lowest matching level wins, because the loop stops once mLodLevel is set: "a_lod2#lod1"
    // gives level 1.
    for (int level = 1; level <= 4 && o->mLodLevel == 0; ++level)
        if (EndsWithOrContains(name, kLodTails[level - 1], kLodMarkers[level - 1]))
            o->mLodLevel = level;
    // A detail level rules out the collision and xref rules: "wall#col1_lod2" is a LOD object and
    // is not marked as a collision model by its name.
    if (o->mLodLevel != 0) {
        flags |= KGO_FLAG_LOD;
        flags &= ~uint32_t(InCollision);
    } else {
        bool collision = false;
        // This is a substring test, so "#col12" also matches, through "#col1".
        for (int n = 1; n <= 8 && !collision; ++n) {
            char marker[16];
            K_SPRINTF(marker, sizeof marker, "#col%d", n);
            collision = Contains(name, marker);
        }
        if (collision) {
            flags |= IsCollisionModel;
            flags &= ~uint32_t(InCollision);
        } else if (EndsWithOrContains(name, "_xref", "#xref")) {
            flags &= ~kVisualAndCollision;
        }
    }
    // Tested for LOD objects as well, so one object can carry both flags. The four markers set the
    // same bit, hence the stop at the first.
    for (const char* shadow : {"#shadow1", "#shadow2", "#shadow3", "#shadow4"}) {
        if (Contains(name, shadow)) {
            flags |= KGO_FLAG_SHADOW;
            flags &= ~uint32_t(InCollision);
            break;
        }
    }
    if (EndsWithOrContains(name, "_dam1", "#dam1")) {
        flags |= KGO_FLAG_DAMAGE;
        flags &= ~uint32_t(InCollision);
    }
}

} // namespace

// The reads follow the layout of the file, so their order must not change. After them the steps
// depend on each other: lower the name, reset the flags, apply the custom data, then apply the
// name rules.
void KgoImporter::ReadObjectHeader(KgoObject* o, KgoImporter* importer, int32_t fileVersion)
{
    KgoImporter& in = *importer;
    bool axisWithoutLength = false;
    o->mParentIndex = in.ReadInt();
    o->mHeaderInt = in.ReadInt();
    // Older files store rotation, position, pivot and scale directly. Newer ones store two
    // matrices, from which the same four are derived below.
    if (fileVersion < 258) {
        in.ReadMatrix(o->mRotation);
        in.ReadVector(o->mPosition);
        in.ReadVector(o->mPivot);
        in.ReadVector(o->mScale);
    } else {
        in.ReadMatrix(o->mLocalMatrix);
        in.ReadMatrix(o->mOffsetMatrix);
        KCORE::Matrix4 m;
        KCORE::Matrix4::MultiplySimd(m, o->mOffsetMatrix, o->mLocalMatrix);
        o->mPosition = m.GetTranslation();
        o->mPivot = o->mOffsetMatrix.GetTranslation();
        o->mRotation = KCORE::Matrix4();
        // Each of the first three rows is split into its length, the scale, and its direction, the
        // rotation axis: a row (0, 2, 0) gives scale 2 and axis (0, 1, 0). A length has no sign,
        // so mirroring stays in the rotation rows.
        for (int row = 0; row < 3; ++row) {
            KCORE::Vector3 axis(m.m[4 * row], m.m[4 * row + 1], m.m[4 * row + 2]);
            float length = axis.Length();
            o->mScale[row] = length;
            // Refused by name once the name is read.
            if (length == 0.f) {
                axisWithoutLength = true;
                // Skips the division by zero, which would put NaN into the rotation.
                continue;
            }
            KCORE::Vector3 unit = axis / length;
            for (int col = 0; col < 3; ++col)
                o->mRotation.m[4 * row + col] = unit[col];
        }
        o->mWorldMatrix = m;
    }
    o->mHeaderAfter[0] = in.ReadInt();
    o->mHeaderAfter[1] = in.ReadInt();
    o->mName = in.ReadText();
    // Lowers ASCII letters and leaves other bytes alone. The name rules search with case for
    // lower-case markers and would miss "#LOD1" without this.
    for (char& c : o->mName)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    if (axisWithoutLength)
        in.Fail(__LINE__,
                "ERROR! %s: object \"%s\": its local transform has an axis of no length (a scale of zero, or one "
                "that underflows)",
                in.mpPath, o->mName.c_str());
    o->mCustomData = in.ReadText();

    // These resets must precede the custom data, whose entries set or clear single bits and may
    // set mAlphaFade. The level search in ApplyNameRules runs only from level 0.
    o->mFlags = kKgoInitialFlags;
    o->mAlphaFade = 0;
    o->mLodLevel = 0;
    ObjectKeys keys(o);
    EvaluateCustomData(o->mCustomData.c_str(), o->mCustomData.size(), keys);
    if (!keys.mNotFinite.empty())
        in.Fail(__LINE__, "ERROR! %s: object \"%s\": its custom data value %s is not a finite number", in.mpPath,
                o->mName.c_str(), keys.mNotFinite.c_str());
    ApplyNameRules(o);
}

} // namespace KTC
