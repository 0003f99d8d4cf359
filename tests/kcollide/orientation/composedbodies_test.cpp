// The inverted-face check on bodies composed at random of convex parts (composedbodies.h), whose
// truth is taken from the parts: every way parts meet, every way faces are cut, every kind of flip,
// placed at random. A failure names the seed, the parts and how each meets the one before, the cut,
// the flip and what the check got wrong. The sample is a few hundred seeds;
// TESSMILL_COMPOSED_BODIES=<n> judges n seeds from TESSMILL_COMPOSED_FIRST (1 by default) and
// prints how many bodies of each variation were judged and got wrong. The named bodies below join
// the generator as fixed compositions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "composedbodies.h"

namespace {

using namespace composedbodies;

// What is wrong with the verdict on the composition's body, the body described; empty when right.
std::string WrongFor(const Composition& c)
{
    const Body b = Build(c);
    const Verdict v = Judge(b.soup, b.flipped, c.at);
    const std::string why = WrongWith(v, b);
    return why.empty() ? why : b.what + ": " + why;
}

// The variations a body shows, for the long run's counts.
std::vector<std::string> Variations(const Composition& c)
{
    std::vector<std::string> out = {std::string("flip: ") + kFlipNames[int(c.flip)],
                                    std::string("cut: ") + kCutNames[int(c.mode)],
                                    "parts: " + std::to_string(c.parts.size())};
    std::set<std::string> seen;
    for (const Part& p : c.parts) {
        seen.insert(std::string("relation: ") + kRelationNames[int(p.relation)]);
        seen.insert(std::string("shape: ") + kShapeNames[int(p.shape)]);
        if (p.plate > 0.)
            seen.insert(p.plate < 0.001 ? "plate under 1 mm" : "plate 1-5 mm");
    }
    out.insert(out.end(), seen.begin(), seen.end());
    return out;
}

// The class of what went wrong, from the first complaint.
std::string Complaint(const std::string& why)
{
    for (const char* c :
         {"named in a valid body", "valid, not found closed", "nothing named", "not of a part inside out",
          "not named nor the cell", "not named", "named, not flipped", "below the grid", "the closing"})
        if (why.find(c) != std::string::npos)
            return c;
    return "other";
}

// The sample's bodies the check still gets wrong, each a flipped face or layer among solids flush
// in a plane or listed twice, or a part turned inside out that shares its piece with an outward
// one. They are judged and reported like the rest, but fail the sample only once they come right
// (then they leave this list): any other body judged wrong fails it.
const std::set<uint32_t> kStillWrong = {};

TEST(ComposedBodies, RandomSampleNamesWhatThePartsSay)
{
    const char* env = std::getenv("TESSMILL_COMPOSED_BODIES");
    const char* from = std::getenv("TESSMILL_COMPOSED_FIRST");
    const uint32_t count = env ? uint32_t(std::strtoul(env, nullptr, 10)) : 300u;
    const uint32_t first = from ? uint32_t(std::strtoul(from, nullptr, 10)) : 1u;
    std::map<std::string, std::pair<uint32_t, uint32_t>> tally; // judged, wrong
    std::map<std::string, std::vector<uint32_t>> failing;
    for (uint32_t seed = first; seed < first + count; ++seed) {
        const Composition c = RandomComposition(seed);
        const std::string why = WrongFor(c);
        for (const std::string& v : Variations(c)) {
            ++tally[v].first;
            tally[v].second += !why.empty();
        }
        if (why.empty())
            continue;
        failing[std::string(kFlipNames[int(c.flip)]) + " / " + Complaint(why)].push_back(seed);
        if (env || !kStillWrong.count(seed))
            ADD_FAILURE() << why;
    }
    for (uint32_t seed : kStillWrong)
        if (!env && seed >= first && seed < first + count && WrongFor(RandomComposition(seed)).empty())
            ADD_FAILURE() << "seed " << seed << " is judged right now: take it off the list of bodies still wrong";
    if (!env)
        return;
    for (const auto& t : tally)
        std::printf("%-32s %6u judged %6u wrong\n", t.first.c_str(), t.second.first, t.second.second);
    for (const auto& f : failing) {
        std::printf("%-60s %5zu:", f.first.c_str(), f.second.size());
        for (size_t i = 0; i < f.second.size() && i < 8; ++i)
            std::printf(" %u", f.second[i]);
        std::printf("\n");
    }
}

// Two prisms lying on each other, one cell of a layer flipped: where the sheets and the pieces
// close the surface turning as much, the sheets' reading (each part's faces wound alike) names the
// cell.
TEST(ComposedBodies, CoincidentPrismsNameAFlippedCell)
{
    for (uint32_t seed : {1089u, 4989u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped on a copy touching another solid flush: the flipped face lies on that solid's face,
// turned its way, or over the same vertices as it (listed twice alike with it). Of the two cells
// lying on one another either may be named, and the whole face is (the other one where the first
// goes on into its own solid's face beyond).
TEST(ComposedBodies, FaceFlippedOnACopyTouchingAnotherSolid)
{
    for (uint32_t seed : {55851u, 55610u, 60502u, 86773u, 99823u, 16441u, 50596u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A cell or one triangle of a part flipped where it lies on another part's face turned like it once
// flipped, cut alike, over a third layer turned the other way: each of its triangles is one stack
// listed twice with the other part's, which that part's sheet holds. Turning one copy of each closes
// the surface (dropping a copy closes none of it), and the flipped faces are named.
TEST(ComposedBodies, OneCopyOfAStackListedTwiceFlipped)
{
    for (uint32_t seed : {7611u, 32994u, 43898u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// An outward part meeting a part turned inside out flush, the faces they share cut otherwise: its
// sheets close with fewer others through the inside-out part than through those faces, inward, but
// that part closes inward without them. The outward part's faces read inside out only within the
// other part, which is named for its own faces.
TEST(ComposedBodies, OutwardPartMeetingAnInsideOutOneFlush)
{
    for (uint32_t seed : {17330u, 94720u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A plate turned inside out between two parts, its faces each lying on another part's turned like it:
// its bottom on a face cut into the same cells, triangulated otherwise, which closes either part as
// well as its own; its top on a face cut otherwise. Only the top tells whose part it is: the plate
// is named by it, not by a triangle of each of the two lying on each other.
TEST(ComposedBodies, InsideOutPlateNamedByAFaceTellingItsPart)
{
    for (uint32_t seed : {85023u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// Beside a plate thinner than a few steps of the grid, a part inside out or a face or cell flipped:
// the plate's walls, which the grid cannot hold, lie along another part's face as rounding left
// them, and turning them alone says nothing; where all the surface leaves open as listed is tangles
// of the plate's rim, the like layers there close as they stand. What was flipped is named, the
// plate never.
TEST(ComposedBodies, FlipBesideAThinPlate)
{
    for (uint32_t seed : {12240u, 47993u, 61159u, 67121u, 83645u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped whole, larger than what is left of the rest of its part in its sheet, the part's
// other faces lying on like layers that crowded edges cut off from it (a face lying flush on another
// box's face beside a plate, a plate's face under its walls): wound by its area the sheet turns the
// rest of the part, and what that leaves open no whole sheet closes, or only the like layers do,
// turning one copy of the rest of the part where it lies on another part cut alike (a box or a wedge
// within another part, sharing its faces), or of a part listed three times that a plate lies on
// (dropped whole, its copies close nothing). Wound the other way it closes the surface, turning
// less than the rest with those layers, and the flipped face is named.
TEST(ComposedBodies, FaceFlippedLargerThanTheRestOfItsSheet)
{
    for (uint32_t seed : {40723u, 41421u, 82783u, 30954u, 73708u, 82716u, 12993u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped whole where it lies on another solid's face, both cut alike into two cells but
// triangulated otherwise: each cell is a sheet of its own, and turning one opens the piece between
// them. Turned together they close all the face left open, turning less than the rest of its solid,
// and the face (or the cells lying on it) is named.
TEST(ComposedBodies, FaceFlippedWholeInCellsOnAnotherSolid)
{
    for (uint32_t seed : {76274u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A plate's face flipped where the plate's other face lies on other layers (a part listed twice, a
// solid's face turned the other way): the sheets, cut off at those layers, would turn the plate's
// walls with it and leave the other face's edges to the like layers. The pieces' reading, which
// closes the surface without them or turns less, names the flipped face.
TEST(ComposedBodies, PlateFaceFlippedOverLayers)
{
    for (uint32_t seed : {43854u, 84969u, 87957u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A plate's face flipped onto the face of the part under it, the two lying on each other and
// running one edge of both uncut, the same way: lying on one side of it, they are like layers, not a
// face flipped against its neighbour, so the flipped face stays a sheet of its own, which turned
// closes the surface. It is named, not the solid lying flush on that part with the part's face.
TEST(ComposedBodies, FaceFlippedOntoAFaceSharingItsEdge)
{
    for (uint32_t seed : {34054u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped whole onto another part's face turned like it once flipped, cut alike (a plate's
// face lying on the part under it, a part's face under a plate), where a third layer lies alike on
// some of its cells (a box standing there, a part listed twice): its stacks are listed two, three
// or four times. One copy of each turned closes the surface, its cells cut in a grid amid the
// others joined through the cells beside them, and the face (or the cells lying on it) is named.
TEST(ComposedBodies, FaceFlippedOntoLayersListedUnevenly)
{
    for (uint32_t seed : {72816u, 78065u, 92768u, 5344u, 19622u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped onto another part's face, its cells lying on that face's in several groups of like
// layers (a cell cut alike, listed twice with it, the others cut otherwise): the reading turns some
// of them back, and each group meets the others' cells as turned, so that its own layer turned
// closes the surface and the whole face is named.
TEST(ComposedBodies, FaceFlippedOntoAFaceCutAlikeInPart)
{
    for (uint32_t seed : {81094u, 75372u, 60666u, 97256u, 77338u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped where some of its cells lie on another solid's face, cut alike (each triangle one
// stack with the other's, listed twice), and the rest on none or on faces triangulated otherwise:
// the sheets turn the rest back, and what is left open is the cells'. Read as turned, one copy of
// each of those cells turned closes the surface, and the whole face (or the cells lying on it) is
// named, beside a plate or not.
TEST(ComposedBodies, FaceFlippedPartlyOnAnotherSolidCutAlike)
{
    for (uint32_t seed : {57241u, 7668u, 55722u, 75372u, 81094u, 35824u, 35270u, 37391u, 77338u, 96956u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped onto another solid's face turned like it once flipped, both cut into cells (each
// cell's two layers a group of their own, triangulated alike or not): no cell closes alone, and the
// rest of the face's solid, turned around it, would close the surface too, turning more and leaving
// that solid inside out (so too where the face's cells off the layers were turned by their sheet's
// own winding: turning that sheet back whole turns more than the layers). The like layers close it,
// one layer a cell in the face's plane, and the face (or the cells lying on it) is named; so too
// where the face's rim lies on the like layers of a wall flush with a third part, lying least there
// (the face flipped onto a plate beside a part flush with its solid).
TEST(ComposedBodies, FaceFlippedOntoAnotherSolidInCells)
{
    for (uint32_t seed : {31830u, 24669u, 37961u, 14577u, 76813u, 99341u, 66107u, 3187u, 68123u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part inside out under a plate lying on its face, both cut into cells, each cell's two layers a
// group of their own: closed one layer a cell, the cells are taken in the plane of the part's face,
// not of the layers of other walls lying least, and the part's own cells are named, not the plate's.
TEST(ComposedBodies, PartInsideOutUnderAPlateClosesItsCellsInItsPlane)
{
    for (uint32_t seed : {60572u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped on a copy where another solid touches it, that solid's face cut otherwise and
// reaching past the flipped face's outline: its cells beyond the layers run the flipped face's
// pieces of edge too. The flipped face's own cells, each cancelling its layer, go on across those
// pieces, not the other solid's, and the face is named.
TEST(ComposedBodies, FaceFlippedOnACopyUnderAWiderFace)
{
    for (uint32_t seed : {79529u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped whole where it lies on two solids touching (the bottom of one and the top of the
// other cancelling there) and on past the first one's outline, onto the second's top alone: amid
// the layers each of its cells cancels its layer or is one stack with the other top (listed twice,
// over faces listed three times the other way), and past them it lies on that top turned its way
// now, a like layer alone. The set closing the surface goes on into those cells too, in the face's
// plane, and the face (or the cells lying on it) is named.
TEST(ComposedBodies, FaceFlippedOverTouchingSolidsAndOnPastOne)
{
    for (uint32_t seed : {77139u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped beside another solid's face lying in its plane, the two meeting along an edge of
// the face's part that one face alone runs (the part's top beside a box standing past its chamfer,
// a wedge's face beside another's): turned alike now, the two close the edge between them as listed,
// but the vertex where it ends lies on the part's open edge. Cut there, they meet that face, not each
// other, and only the flipped face is named. So too beside two copies of a part turned inside out
// (85250), where an outward part's face meeting them is then not named. Not so where a face lying on
// the open face runs the line from its end (a copy cut otherwise, a face of it flipped, 157921):
// cut there, the open face crowds the layers' edges and the sheets no longer close around the flip.
TEST(ComposedBodies, FaceFlippedBesideAnotherSolidInItsPlane)
{
    for (uint32_t seed : {30286u, 51641u, 85250u, 157921u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face, cell or triangle of a part flipped where it meets a part listed twice: it lies on that
// part's face turned like it, one stack listed three times. The faces around the flipped one run its
// pieces of edge its way (or, where one of them lies alike on a third part's face, the sheet of the
// two does), so one copy is turned (and named), not two dropped as copies.
TEST(ComposedBodies, FaceFlippedOntoAPartListedTwice)
{
    for (uint32_t seed : {83928u, 50193u, 76137u, 94321u, 32729u, 37186u, 2925u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped where it lies partly on a part listed twice: a cell cut alike with that part's face
// is one stack listed three times, a cell cut otherwise lies on that face as a sheet of its own, the
// rest of the face on nothing. Neither the copy nor the sheet closes what the face left open alone;
// one copy of the stack turned with the sheet does, and the face (or the cell lying on it) is named.
TEST(ComposedBodies, FaceFlippedOntoAPartListedTwiceCutAlikeInPart)
{
    for (uint32_t seed : {13513u, 3887u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A cell of a part listed twice flipped where a part lies flush on it, beside a plate thinner than
// the grid: what the plate leaves open are tangles of vertices rounded together, which close as
// such, so turning the cell closes the surface and the cell is named.
TEST(ComposedBodies, CopyFlippedBesideAPlateBelowTheGrid)
{
    for (uint32_t seed : {66628u, 85133u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A plate a step or two of the grid thick between two parts (one turned inside out, or a layer
// flipped near it): along the plate's walls, with the faces the grid cannot hold set aside, faces
// left running an edge the same way meet by chance, so the parts on either side of the plate do not
// say which of them is flipped.
TEST(ComposedBodies, PlateWallsRelateNoPartsAcrossThePlate)
{
    for (uint32_t seed : {3779u, 8216u, 14032u, 18350u, 19914u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part turned inside out lying flush on another part's face, turned like it there (a plate between
// two boxes): the field's mean leaves both layers out, so the side the face looks at winds the mean
// less half their net, below 0, and the part is named. Where a copy lies flush too (listed twice, or
// coincident and cut otherwise), each layer counts once, however many cells of the lookup hold it.
TEST(ComposedBodies, InsideOutPartFlushOnALikeLayerIsNamed)
{
    for (uint32_t seed : {2779u, 38433u, 69568u, 22109u, 86863u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped on a box holding a plate (or beside one), larger than the box's right faces meeting
// it: the plate's rim is crowded, so the box's top is a sheet apart, and the sheet of the flipped face
// and the walls around it, wound by its own area, turns the walls. What that leaves open along the
// rim, where the plate's walls run too thin to judge, is the sheets' to close: turned back, that
// sheet names the flipped face alone rather than the top turned with the walls.
TEST(ComposedBodies, FaceFlippedBesideAPlateIsNamedAlone)
{
    for (uint32_t seed : {31038u, 45755u, 52012u, 94561u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped onto another part's face (the two twins) along an edge where two other twins meet
// it, one of them a stack listed twice (two parts flush on a plate's face): which layer of the stack
// goes on into which face is not told by the way they run, so the plate's face is not joined to the
// flipped one as its neighbour, and the flipped face is named alone.
TEST(ComposedBodies, FaceFlippedWhereTwinsMeetALayerListedTwice)
{
    for (uint32_t seed : {148155u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face or cell flipped onto another part's face, cut alike, so that the two are one stack listed
// twice: one copy is named, and the field reads that copy turned. Read as listed, the stack steps
// the winding by two, and a face across the part from it (a plate's other side) reads inside out.
TEST(ComposedBodies, CopyNamedInAStackListedTwiceIsReadTurned)
{
    for (uint32_t seed : {6405u, 22584u, 33497u, 51056u, 99292u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A face flipped on one of a part's copies, a plate a step or two of the grid thick standing on them:
// the plate's walls leave tangles of vertices rounded together open away from the flipped face,
// which close as such, so the face's sealed set (every cell of it, turned) is named. So too where
// the tangle lies on the face's rim (a plate's foot where the copies' edge crosses it): its pieces
// of edge, left open an odd number of times, ask no way, and the set closes with them as tangles.
TEST(ComposedBodies, FaceFlippedOnACopyBesideTanglesIsSealed)
{
    for (uint32_t seed : {12393u, 62073u, 97128u, 50593u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part listed again, its copies inside out over an outward one cut otherwise: every face lies
// amid opposite layers, read flush in their plane by the field less half their net, so the copies
// inside out are named. Placed square, each face's middle lies right on the other layer's diagonal,
// inside both halves as far as rounding tells: the halves still hold it, lying on either side.
TEST(ComposedBodies, CopiesInsideOutAmidOppositeLayersAreNamed)
{
    for (uint32_t seed : {417u, 1086u, 1439u, 2146u, 171239u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part turned inside out, or both copies of one, beside parts meeting it flush: a stack listed
// twice the same way (two parts lying flush alike, or the copies) is two sheets, one a part's, so
// that a part closes with its own layer of it; and a triangle's faces are counted both ways at
// once (a stack with its twin), so that two outward parts lying flush on the copies are no copies;
// a part closes with the faces it shares with one it meets flush, lying on their twins, before it
// closes through that part, even where those faces are sheets of their own and closing through it
// takes fewer (a box inside out holding a box flush at four of its walls, with a larger outward box
// lying on it cut alike there, seed 161839). Only the inside-out part's own faces are named.
TEST(ComposedBodies, InsideOutPartsBesideFlushPartsNameTheirOwnFaces)
{
    for (uint32_t seed : {4973u, 47390u, 66504u, 89980u, 161839u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part listed again and turned inside out, both copies: beside a part meeting their wall flush
// (its face no part of the copies' shell), placed square; and turned, the copies lying on a part cut
// otherwise whose faces the grid put a step off their plane (each read whole on the side the grid
// put it, a middle on one triangulation's diagonal held by the other's two halves). The copies are
// named; faces of other parts lying on them, read on both sides of them, are not.
TEST(ComposedBodies, CopiesInsideOutBesideWallsAndTurnedOffThePlaneAreNamed)
{
    for (uint32_t seed : {31u, 1565u, 1803u, 2460u, 3237u, 4417u, 4838u, 4857u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part listed again and turned inside out, both copies, its shell found on its own: beside a thin
// plate whose far corners the grid put on one of two edges running each other back and off the
// other (the copies' shell cut only at its own corners); and under two parts lying flush alike on
// its faces turned the other way (the patch they make peeled off where it ends amid the copies'
// faces); and flush on an outward part listed twice, larger than them, their like layers one group
// (each shell of it judged on its own, the copies read as listed). The copies are named, not the
// faces of the parts reading inside out within them.
TEST(ComposedBodies, CopiesInsideOutCloseOnTheirOwnAndAreNamed)
{
    for (uint32_t seed : {94921u, 30820u, 11913u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part listed again over parts cut otherwise, one copy or the part turned inside out, placed at a
// centimetre's scale and turned: the layers lie a hair off one another's plane as their corners
// were rounded, and the field's rays read them as lying in it, as its sums do (a ray leaving the
// plane still meets them), so the layers' net tells the face's sides and none is named.
TEST(ComposedBodies, LayersRoundedAHairApartAreReadAsFlush)
{
    for (uint32_t seed : {5362u, 10179u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part nested at another's wall, listed twice with one copy inside out, the part it is nested in
// listed twice too, placed turned: the wall's long thin faces are cut into pieces for the field's
// tree, and a piece lies in a point's plane as its whole face does (judged by the face's size), so
// the field leaves the wall's layers out of its mean where the lookup of layers does, and the
// copies cancelling each other are not named in a valid body.
TEST(ComposedBodies, LayersCutForTheFieldLieInThePlaneTheirFaceDoes)
{
    for (uint32_t seed : {96088u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part turned inside out on a plate a step or two of the grid thick, turned: the plate lies
// between layers as the grid's rounding does, so the faces on it do not read the layers beyond it
// as their own, and neither the plate's faces nor those under it are named for the part on it.
TEST(ComposedBodies, FacesOnAPlateUnderAPartInsideOutAreNotNamed)
{
    for (uint32_t seed : {1673u, 2717u, 5856u, 6134u, 9889u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part inside out among layers, in a body whose surface closes as it stands: the copies of a part
// listed twice inside out over an outward one cut otherwise, a plate inside out between two boxes,
// a part inside out flush with others as a like layer. Its pieces are open only where layers or a
// plate's walls parted them, and each is read with the others: the part's own faces are named.
TEST(ComposedBodies, PartsInsideOutAmongLayersAreNamed)
{
    for (uint32_t seed : {1887u, 2365u, 3258u, 3305u, 11459u, 21712u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part listed twice and turned inside out, both copies, free inside another part, with a plate
// lying flush on it: its piece does not close on its own, but its repeated faces do, inward, and
// it reads inside out as a shell, each copy counted; one of its faces is named.
TEST(ComposedBodies, CopiesInsideOutUnderAPlateAreNamed)
{
    for (uint32_t seed : {4399u, 24036u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part inside out whose piece or sheets tell nothing alone (joined with an outward part it
// touches): a face of another part lying within it reads inside out only for its winding, and is
// not named; a face whose middle lies on layers crossing it, rounded apart by the grid, reads the
// sliver between them, not the parts, and names nothing in a valid body.
TEST(ComposedBodies, FacesWithinOrOnLayersOfOtherPartsAreNotNamed)
{
    for (uint32_t seed : {762u, 3397u, 10568u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part turned inside out whose own faces read so at none of their middles (they lie amid layers,
// or where an outward part overlapping it covers them): only that part's faces read inside out,
// within it, so the sheets closing inward on their own behind them are named, for their own faces.
// And one joined in a piece with an outward part it meets flush, the piece closing outward, while
// another part's sheet closing outward reads so within it: each is known outward by one of piece
// and sheet, and the part's own faces are named.
TEST(ComposedBodies, APartInsideOutIsNamedForItsOwnFacesNotThoseReadingWithinIt)
{
    for (uint32_t seed : {6298u, 16680u, 23897u, 12861u, 24335u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part inside out under a plate lying on its top, both cut into the same cells and triangulated
// otherwise, and flush inside an outward part but for a slab under the plate: the only faces
// reading inside out are the like layers of those cells and the outward part's face under the
// slab, whose piece and sheet close outward on their own. That face reads so within the part, and
// weighs nothing against the layers: their cells are named, not it.
TEST(ComposedBodies, APartInsideOutUnderALikeLayerIsNamedNotTheOutwardFaceWithinIt)
{
    for (uint32_t seed : {22436u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part closed on its own and turned inside out, covered by outward parts but for a slab reaching
// past them (a wedge flush with a box at one or two walls, a wedge overlapping two boxes) that no
// face's middle looks at: each face read on the cells the planes meeting it cut it into, the slab's
// cells read below 0 and the part is named for its own face. So too both copies of a part listed
// twice, inside out, whose piece joins the parts meeting or crossing it (a box flush on their
// floor, a wedge through them): their repeated faces close on their own, inward.
TEST(ComposedBodies, APartInsideOutReachingPastOthersIsNamedWhereNoMiddleLooksAtIt)
{
    for (uint32_t seed : {10145u, 37381u, 44390u, 96377u, 29845u, 100165u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// Valid bodies with a box on a plate under a millimetre, out past the plate's edge over a part flush
// with the plate's floor: the gap under it is the plate's thickness, and the edge along the gap's
// floor is cut where the grid put the corner above it within reach of one edge's line and not of
// another lying along it. Both are cut there, the surface closes as listed, and nothing is named.
TEST(ComposedBodies, ValidBodiesBesideAThinPlateCloseAsListed)
{
    for (uint32_t seed : {991u, 3033u, 7711u, 16245u, 19180u, 20801u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// Bodies whose parts close on their own, one's cell a step or two of the grid wide beside another's
// corner (a wedge's edge crossing a box's wall a fraction of a millimetre from a third part's
// corner), or a plate under a millimetre: which of the lines near them the grid put those vertices
// on is chance, and the pieces of edge left open as listed are tangles alone. The surface closes as
// it stands: valid bodies are found closed, whatever is listed twice or turned the other way over
// its copy, and a part inside out is named for its own faces, not the faces beside the tangles.
// With a sliver cell of a plate flipped, the slivers handed over close the faces as listed.
TEST(ComposedBodies, BodiesLeftOpenByTanglesAloneCloseAsTheyStand)
{
    for (uint32_t seed : {45910u, 45017u, 57627u, 32612u, 33592u, 29178u, 71664u, 35620u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A part listed twice and turned inside out, both copies, within a part listed twice outward: the
// winding is 2 - 2 = 0 within it, a cavity, and the body is valid. Neither shell is judged as one:
// dropping a copy of the outward one would read the cavity below 0.
TEST(ComposedBodies, CopiesInsideOutWithinOutwardCopiesAreACavity)
{
    for (uint32_t seed : {120924u, 197522u, 188479u, 100813u, 117424u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

Part BoxPart(const P3& lo, const P3& hi, Relation relation = Relation::kFirst, int against = -1)
{
    Part p;
    p.lo = lo;
    p.hi = hi;
    p.solid = Box(lo, hi);
    p.relation = relation;
    p.against = against;
    return p;
}

Composition Compose(const std::string& what, std::vector<Part> parts, CutMode mode, FlipKind flip = FlipKind::kNone,
                    int target = -1, const P3& normal = {0., 0., 0.})
{
    Composition c;
    c.what = what;
    c.parts = std::move(parts);
    c.mode = mode;
    c.alike = 1;
    c.flip = flip;
    c.target = target;
    c.normal = normal;
    return c;
}

// Each composition placed square to the axes on the grid and turned 19 degrees and tilted on it.
void ExpectRight(const std::vector<Composition>& cases)
{
    for (Composition c : cases)
        for (bool turned : {false, true}) {
            c.at = Placing();
            if (turned) {
                c.at.ay = 19. * 3.14159265358979 / 180.;
                c.at.ax = 0.23;
            }
            EXPECT_EQ(WrongFor(c), std::string());
        }
}

const P3 kUp = {0., 1., 0.}, kDown = {0., -1., 0.};

// Boxes with their bottoms in one floor (y = 0.2), overlapping.
std::vector<Part> OnOneFloor(size_t n)
{
    const std::vector<Part> all = {
        BoxPart({-1., 0.2, -2.}, {0.3, 1.7, 2.}),
        BoxPart({-0.3, 0.2, -1.5}, {1., 1.4, 1.5}, Relation::kFlush, 0),
        BoxPart({-0.6, 0.2, -1.}, {0.6, 0.9, 2.5}, Relation::kFlush, 0),
        BoxPart({0.5, 0.2, -2.5}, {1.4, 1.1, -0.5}, Relation::kFlush, 1),
        BoxPart({-1.3, 0.2, 0.5}, {-0.5, 1.2, 1.8}, Relation::kFlush, 0),
    };
    return std::vector<Part>(all.begin(), all.begin() + std::ptrdiff_t(n));
}

// The outer box x -1..1, y 0.2..1.7, z -2..2 and an inner box standing on its floor: the floor cut
// along the inner box's outline into 9 cells, the inner box's floor the same two triangles as the
// middle one. The winding number is 2 inside the inner box: valid; with the inner box's top flipped,
// that top alone is named. Likewise two boxes overlapping flush on one floor, two overlapping boxes
// each holding a cavity, 3-5 boxes on one floor; cut along outlines and on one common grid.
TEST(ComposedBodies, BoxesOnOneFloorBuildAndNameAFlippedTop)
{
    const Part outer = BoxPart({-1., 0.2, -2.}, {1., 1.7, 2.});
    const Part inner = BoxPart({-0.4, 0.2, -1.4}, {0.1, 1.0, 0.3}, Relation::kNestedWall, 0);
    Part cavityA = BoxPart({-0.8, 0.3, -0.8}, {-0.2, 0.8, 0.6}, Relation::kFreeInside, 0);
    Part cavityB = BoxPart({0.7, 0.3, -0.2}, {1.3, 0.9, 1.2}, Relation::kFreeInside, 1);
    cavityA.insideOut = cavityB.insideOut = true;
    const std::vector<Part> holding = {BoxPart({-1., 0., -1.}, {0.5, 1., 1.}),
                                       BoxPart({0., 0., -0.5}, {1.5, 1.2, 1.5}, Relation::kOverlapping, 0), cavityA,
                                       cavityB};
    std::vector<Composition> cases;
    for (CutMode mode : {CutMode::kOutline, CutMode::kGrid}) {
        cases.push_back(Compose("an inner box on the outer's floor", {outer, inner}, mode));
        cases.push_back(Compose("an inner box on the outer's floor", {outer, inner}, mode, FlipKind::kFace, 1, kUp));
        cases.push_back(Compose("two boxes flush on one floor", OnOneFloor(2), mode));
        cases.push_back(Compose("two boxes flush on one floor", OnOneFloor(2), mode, FlipKind::kFace, 1, kUp));
        cases.push_back(Compose("overlapping boxes each holding a cavity", holding, mode));
        cases.push_back(Compose("overlapping boxes each holding a cavity", holding, mode, FlipKind::kFace, 0, kUp));
        for (size_t n = 3; n <= 5; ++n) {
            const std::string what = std::to_string(n) + " boxes on one floor";
            cases.push_back(Compose(what, OnOneFloor(n), mode));
            cases.push_back(Compose(what, OnOneFloor(n), mode, FlipKind::kFace, int(n) - 1, kUp));
        }
    }
    for (Composition& c : cases)
        c.pitch = 0.1;
    ExpectRight(cases);
}

// A box listed three times, one copy's floor flipped whole: over each cell of the floor two faces
// run one way and one the other. The flipped floor is named, however the floors are cut, as it is
// where only its cells are cut otherwise.
TEST(ComposedBodies, AFloorFlippedOnOneOfThreeCopiesIsNamed)
{
    const P3 lo = {-0.6, 0.2, -0.9}, hi = {0.7, 1.1, 0.8};
    const std::vector<Part> parts = {BoxPart(lo, hi), BoxPart(lo, hi, Relation::kListedTwice, 0),
                                     BoxPart(lo, hi, Relation::kListedTwice, 0)};
    std::vector<Composition> cases;
    for (CutMode mode : {CutMode::kWhole, CutMode::kGrid, CutMode::kFaceGrid})
        for (int alike : {1, 0}) {
            Composition c =
                Compose("a box listed three times, one copy's floor flipped", parts, mode, FlipKind::kFace, 2, kDown);
            c.alike = alike;
            cases.push_back(c);
        }
    ExpectRight(cases);
}

// A wedge nested at a box's wall and listed again, both copies inside out: over the cells of the wall
// they share, the box's face runs one way and the copies' the other. Each layer goes on into its
// own part's faces, and the copies are named.
TEST(ComposedBodies, CopiesInsideOutAtAWallAreNamed)
{
    for (uint32_t seed : {2611u, 2646u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}

// A slim box standing flush on a larger one's floor (z = -0.02) and out past its wall, the larger
// one's floor flipped whole: the cell the two floors share is two opposite layers, the same faces
// over the same three vertices or cut along other diagonals. Either way that floor is named, not
// the slim box turned inside out around it.
TEST(ComposedBodies, FloorFlippedUnderAFlushBoxIsNamedHoweverTheSharedCellIsCut)
{
    const std::vector<Part> parts = {BoxPart({-0.28, -0.68, -0.02}, {0.26, 0.6, 1.44}),
                                     BoxPart({0.13, -0.25, -0.02}, {0.31, 0.26, 1.12}, Relation::kFlush, 0)};
    std::vector<Composition> cases;
    for (int alike : {1, 0}) {
        Composition c = Compose(alike ? "a floor flipped, shared cells alike" : "a floor flipped, shared cells otherwise",
                                parts, CutMode::kOutline, FlipKind::kFace, 0, {0., 0., -1.});
        c.alike = alike;
        cases.push_back(c);
    }
    ExpectRight(cases);
}

// Three boxes in a row along x (-0.75..0, -0.25..0.25, 0..0.75; y 0..0.375, z -0.375..0.375), the
// middle one overlapping both, each face an n x n grid of cells of its own: valid, and so are the
// first two alone.
TEST(ComposedBodies, BoxesInARowWithFacesInGridsBuild)
{
    const std::vector<Part> row = {
        BoxPart({-0.75, 0., -0.375}, {0., 0.375, 0.375}),
        BoxPart({-0.25, 0., -0.375}, {0.25, 0.375, 0.375}, Relation::kFlushTwo, 0),
        BoxPart({0., 0., -0.375}, {0.75, 0.375, 0.375}, Relation::kFlushTwo, 1),
    };
    std::vector<Composition> cases;
    for (int n = 2; n <= 12; ++n)
        for (size_t count : {3u, 2u}) {
            Composition c = Compose(
                std::to_string(count) + " boxes in a row, faces in " + std::to_string(n) + " x " + std::to_string(n),
                std::vector<Part>(row.begin(), row.begin() + std::ptrdiff_t(count)), CutMode::kFaceGrid);
            c.cells = n;
            cases.push_back(c);
        }
    ExpectRight(cases);
}

// The same box listed twice, the copies' cells triangulated along different diagonals. Both turned
// inward: refused, the faces named among them. Outward with one copy's face or one of its cells
// flipped: that face (cell) named.
TEST(ComposedBodies, BoxListedTwiceCutOtherwise)
{
    const Part box = BoxPart({-1., 0.2, -2.}, {1., 1.7, 2.});
    Part again = box;
    again.relation = Relation::kCoincident;
    again.against = 0;
    again.cutOtherwise = 1;
    Part inward = box, inwardAgain = again;
    inward.insideOut = inwardAgain.insideOut = true;
    std::vector<Composition> cases;
    for (CutMode mode : {CutMode::kWhole, CutMode::kFaceGrid, CutMode::kOutline}) {
        cases.push_back(Compose("a box listed twice", {box, again}, mode));
        cases.push_back(Compose("a box listed twice, both inward", {inward, inwardAgain}, mode));
        cases.push_back(Compose("a box listed twice", {box, again}, mode, FlipKind::kFace, 1, kUp));
        cases.push_back(Compose("a box listed twice", {box, again}, mode, FlipKind::kFace, 0, {1., 0., 0.}));
        for (int cell = 0; cell < 3; ++cell) {
            Composition c = Compose("a box listed twice", {box, again}, mode, FlipKind::kLayer, 1, kDown);
            c.cell = cell;
            cases.push_back(c);
        }
    }
    ExpectRight(cases);
}

// Three to five boxes overlapping (no two faces in one plane), one face of one flipped, or one
// cell of one: named exactly.
TEST(ComposedBodies, OverlappingBoxesNameTheFlippedFaceOrCell)
{
    const std::vector<Part> all = {
        BoxPart({-1., 0.2, -2.}, {0.3, 1.7, 2.}),
        BoxPart({-0.3, 0.4, -1.5}, {1., 1.4, 1.5}, Relation::kOverlapping, 0),
        BoxPart({-0.6, 0.1, -1.}, {0.6, 0.9, 2.5}, Relation::kOverlapping, 0),
        BoxPart({0.5, 0.3, -2.5}, {1.4, 1.1, -0.5}, Relation::kOverlapping, 1),
        BoxPart({-1.3, 0.5, 0.5}, {-0.5, 1.2, 1.8}, Relation::kOverlapping, 0),
    };
    const P3 normals[] = {{1., 0., 0.}, {-1., 0., 0.}, kUp, kDown, {0., 0., 1.}, {0., 0., -1.}};
    std::vector<Composition> cases;
    for (size_t n = 3; n <= 5; ++n)
        for (CutMode mode : {CutMode::kOutline, CutMode::kFaceGrid, CutMode::kRandom})
            for (int target = 0; target < int(n); ++target) {
                const std::vector<Part> parts(all.begin(), all.begin() + std::ptrdiff_t(n));
                const std::string what = std::to_string(n) + " overlapping boxes";
                cases.push_back(Compose(what, parts, mode, FlipKind::kFace, target, normals[size_t(target) % 6]));
                Composition c = Compose(what, parts, mode, FlipKind::kLayer, target, normals[size_t(target + 3) % 6]);
                c.cell = target;
                c.seed = uint32_t(n * 10 + size_t(target));
                cases.push_back(c);
            }
    ExpectRight(cases);
}

// Two overlapping boxes standing on a plate 1-5 mm thick on a base box, cut along outlines: one cell
// of a box's foot flipped is named (or the plate's cell under it); the plate, 2 mm thick, turned
// inside out whole is refused.
TEST(ComposedBodies, BoxesOnAPlateNameAFlippedFootAndRefuseThePlateInsideOut)
{
    std::vector<Composition> cases;
    for (int mm = 1; mm <= 5; ++mm) {
        const double t = 0.001 * mm, top = 0.6 + t;
        Part plate = BoxPart({-1., 0.6, -2.}, {1., top, 2.}, Relation::kPlate, 0);
        plate.plate = t;
        std::vector<Part> parts = {BoxPart({-1., 0., -2.}, {1., 0.6, 2.}), plate,
                                   BoxPart({-0.8, top, -1.5}, {0.3, 1.4, 0.5}, Relation::kOnPlate, 1),
                                   BoxPart({-0.2, top, -0.5}, {0.7, 1.2, 1.6}, Relation::kOverlapping, 2)};
        parts[2].under = parts[3].under = t;
        const std::string what = "two boxes on a " + std::to_string(mm) + " mm plate";
        cases.push_back(Compose(what, parts, CutMode::kOutline));
        for (int foot : {2, 3})
            for (int cell = 0; cell < 4; ++cell) {
                Composition c = Compose(what, parts, CutMode::kOutline, FlipKind::kLayer, foot, kDown);
                c.cell = cell;
                cases.push_back(c);
            }
        if (mm == 2)
            cases.push_back(
                Compose(what + ", the plate inside out", parts, CutMode::kOutline, FlipKind::kWholePart, 1));
    }
    ExpectRight(cases);
}

// A top 0.8 m above a plate 0.25-0.5 mm thick between two boxes, flipped whole or a cell of it: named
// exactly, as in the same boxes without the plate.
TEST(ComposedBodies, FaceFarFromAThinPlateIsNamedAsWithoutIt)
{
    std::vector<Composition> cases;
    for (double t : {0.00025, 0.0003, 0.0004, 0.0005}) {
        Part plate = BoxPart({-1., 0.9, -2.}, {1., 0.9 + t, 2.}, Relation::kPlate, 0);
        plate.plate = t;
        Part on = BoxPart({-1., 0.9 + t, -2.}, {1., 1.7, 2.}, Relation::kOnPlate, 1);
        on.under = t;
        const Part base = BoxPart({-1., 0.2, -2.}, {1., 0.9, 2.});
        for (bool withPlate : {true, false})
            for (CutMode mode : {CutMode::kOutline, CutMode::kFaceGrid, CutMode::kRandom}) {
                const std::vector<Part> parts =
                    withPlate ? std::vector<Part>{base, plate, on} : std::vector<Part>{base, on};
                const std::string what = std::string("a top 0.8 m ") +
                                         (withPlate ? "above a plate of " : "above the gap of ") +
                                         std::to_string(t * 1000.) + " mm";
                cases.push_back(Compose(what, parts, mode, FlipKind::kFace, withPlate ? 2 : 1, kUp));
                Composition c = Compose(what, parts, mode, FlipKind::kLayer, withPlate ? 2 : 1, kUp);
                c.cell = 1;
                c.seed = 7;
                cases.push_back(c);
            }
    }
    ExpectRight(cases);
}

} // namespace

namespace {

// The generator itself: every part's triangles enclose the part's volume (turned inside out: its
// negative) and each face's cells cover it once, so that the truth taken from the parts is the
// truth of the triangles.
TEST(ComposedBodies, GeneratorTrianglesEncloseTheirParts)
{
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        const Composition c = RandomComposition(seed);
        const Body b = Build(c);
        std::vector<double> volume(c.parts.size(), 0.);
        for (size_t t = 0; t < b.soup.Count(); ++t) {
            const P3* p = &b.soup.corners[3 * t];
            volume[size_t(b.soup.solid[t])] += Dot(p[0], Cross(p[1], p[2])) / 6.;
        }
        for (size_t p = 0; p < c.parts.size(); ++p) {
            double expected = 0.;
            for (const Ring& r : c.parts[p].solid.faces)
                for (size_t i = 1; i + 1 < r.size(); ++i)
                    expected += Dot(r[0], Cross(r[i], r[i + 1])) / 6.;
            const double sign =
                std::count_if(b.insideOut.begin(), b.insideOut.end(), [](uint8_t x) { return x; }) > 0 &&
                        [&] {
                            for (size_t t = 0; t < b.soup.Count(); ++t)
                                if (size_t(b.soup.solid[t]) == p)
                                    return b.insideOut[t] != 0;
                            return false;
                        }()
                    ? -1.
                    : 1.;
            EXPECT_NEAR(volume[p], sign * expected, 1e-9 * (1. + std::fabs(expected)))
                << "seed " << seed << ", part " << p << ": " << b.what;
        }
    }
}

} // namespace

namespace {

std::vector<Solid> SolidsOf(const Composition& c)
{
    std::vector<Solid> solids;
    for (const Part& p : c.parts)
        solids.push_back(p.solid);
    return solids;
}

// The least winding taken from the parts where regions are thin or planes meet many at a point: a
// unit box turned inside out (-1) under a prism whose slanted face x + y = h runs past its corner
// (h 1.95: the corner, a triangle of 0.05 m legs, left at -1; through the corner or beyond it:
// nothing below 0, the edge on the face being no region), the box on itself once or twice, nested
// flush at three walls, under a box 0.25 mm short of it, and across the plane where two boxes
// standing flush side by side meet (-1 on that plane alone, which is no region).
TEST(ComposedBodies, GeneratorLeastWindingIsExactWhereRegionsAreThin)
{
    const Solid unit = Box({0., 0., 0.}, {1., 1., 1.});
    auto slanted = [](double h) { return Prism({{-0.1, -0.1}, {h + 0.1, -0.1}, {-0.1, h + 0.1}}, -0.1, 1.1); };
    const struct {
        const char* what;
        std::vector<Solid> solids;
        std::vector<int> sign;
        int least;
    } cases[] = {
        {"a corner past a slanted face", {unit, slanted(1.95)}, {-1, 1}, -1},
        {"a slanted face through the corner", {unit, slanted(2.)}, {-1, 1}, 0},
        {"a slanted face beyond the corner", {unit, slanted(2.05)}, {-1, 1}, 0},
        {"the box inside out on itself", {unit, unit}, {-1, 1}, 0},
        {"the box inside out twice on itself", {unit, unit, unit}, {-1, -1, 1}, -1},
        {"nested flush at five walls", {unit, Box({0., 0., 0.}, {2., 1., 1.})}, {-1, 1}, 0},
        {"0.25 mm past a box", {Box({0., 0., 0.}, {1., 1., 1.00025}), unit}, {-1, 1}, -1},
        {"across two boxes flush side by side",
         {Box({0.5, 0., 0.}, {1.5, 1., 1.}), unit, Box({1., 0., 0.}, {2., 1., 1.})},
         {-1, 1, 1},
         0},
    };
    for (const auto& c : cases) {
        P3 where{};
        EXPECT_EQ(LeastWindingOf(c.solids, c.sign, where), c.least) << c.what;
        if (c.least < 0) {
            bool clear = false;
            EXPECT_EQ(WindingAt(PlanesOf(c.solids), c.sign, where, 1e-7, clear), c.least) << c.what;
            EXPECT_TRUE(clear) << c.what;
        }
    }
}

// Bodies whose truth hangs on a thin region below 0 beside a wedge's or prism's slanted face or a
// part reaching a few centimetres past the others (seed 17998: a box listed twice inside out in a
// box, its corner x 3.3-3.5, z -0.25-0 outside the wedge flush at its side): the least winding as
// listed, the body refused, and the winding measured at the point the truth gives, clear of every
// face, is that least.
TEST(ComposedBodies, GeneratorTruthCountsThinRegionsBelowZero)
{
    const struct {
        uint32_t seed;
        int least;
    } cases[] = {{661u, -2}, {2400u, -1}, {10145u, -1}, {17998u, -1}};
    for (const auto& c : cases) {
        const Composition composition = RandomComposition(c.seed);
        const Body b = Build(composition);
        EXPECT_EQ(b.leastWinding, c.least) << b.what;
        EXPECT_FALSE(b.valid) << b.what;
        bool clear = false;
        EXPECT_EQ(WindingAt(PlanesOf(SolidsOf(composition)), b.sign, b.leastAt, 1e-7, clear), c.least) << b.what;
        EXPECT_TRUE(clear) << b.what;
    }
}

// The sample's truth against points drawn at random in each part turned inside out: none, clear of
// every face, winds below the least, and the point the truth gives winds that least.
TEST(ComposedBodies, GeneratorLeastWindingHoldsAgainstRandomPoints)
{
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        const Composition c = RandomComposition(seed);
        const Body b = Build(c);
        const PartPlanes planes = PlanesOf(SolidsOf(c));
        std::mt19937 rng(seed);
        std::uniform_real_distribution<double> u(0., 1.);
        bool clear = false;
        if (b.leastWinding < 0) {
            EXPECT_EQ(WindingAt(planes, b.sign, b.leastAt, 1e-9, clear), b.leastWinding) << b.what;
        }
        for (size_t n = 0; n < c.parts.size(); ++n)
            for (int i = 0; i < 2000 && b.sign[n] < 0; ++i) {
                P3 q;
                for (size_t k = 0; k < 3; ++k)
                    q[k] = c.parts[n].lo[k] + (c.parts[n].hi[k] - c.parts[n].lo[k]) * u(rng);
                const int w = WindingAt(planes, b.sign, q, 1e-9, clear);
                if (clear && w < b.leastWinding)
                    ADD_FAILURE() << "winding " << w << " at (" << q[0] << ", " << q[1] << ", " << q[2]
                                  << "): " << b.what;
            }
    }
}

} // namespace


namespace {

// A plate about 10 micrometres thick, placed, turned inside out (seeds 99513, 97662, 36965: 1 mm
// plates at scale 0.01): the weld joins across it, so it has no inside to read and the truth lets
// it pass unnamed. Ten times larger the same plate must be named: a verdict naming nothing is wrong.
TEST(ComposedBodies, GeneratorExcusesOnlyPartsInsideOutThinnerThanTheGrid)
{
    for (uint32_t seed : {99513u, 97662u, 36965u}) {
        Composition c = RandomComposition(seed);
        const Body b = Build(c);
        ASSERT_FALSE(b.valid) << b.what;
        Verdict v = Judge(b.soup, b.flipped, c.at);
        EXPECT_LT(b.insideOutReach, FlatToTheReading(v)) << b.what;
        v.named.clear();
        EXPECT_EQ(WrongWith(v, b), "") << b.what;

        c.at.scale *= 10.f;
        const Body larger = Build(c);
        Verdict w = Judge(larger.soup, larger.flipped, c.at);
        EXPECT_GE(larger.insideOutReach, FlatToTheReading(w)) << larger.what;
        w.named.clear();
        EXPECT_NE(WrongWith(w, larger).find("nothing named"), std::string::npos) << larger.what;
    }
}

// A plate's bottom cell flipped where box 0's top cell lies under it over the same corners, both
// cut at random (seed 37522): turning either closes the same surface, so the box's cell is as
// right to name. The truth finds it by the cells' triangles, as it finds cells cut along planes by
// their rings.
TEST(ComposedBodies, GeneratorTakesACellCutAtRandomOverTheFlippedOneAsRight)
{
    const Composition c = RandomComposition(37522u);
    const Body b = Build(c);
    ASSERT_EQ(b.units.size(), 1u) << b.what;
    ASSERT_EQ(b.alternatives[0].size(), 1u) << b.what;
    for (size_t t : b.alternatives[0][0])
        EXPECT_NE(b.soup.solid[t], b.soup.solid[b.units[0][0]]) << b.what;
    EXPECT_EQ(WrongFor(c), std::string()) << b.what;
}

// Box 4's side flipped where it lies on a plate's larger wall, which is cut so that 16 of its cells
// cover the side exactly (seed 11902): turning those cells instead closes the same surface, and
// calling them box 4's side is the same body cut otherwise. The truth takes them as right to name,
// and only them: a cell of the wall straddling the side's outline would not close it.
TEST(ComposedBodies, GeneratorTakesAnotherFacesCellsCoveringTheFlippedFaceAsRight)
{
    const Composition c = RandomComposition(11902u);
    const Body b = Build(c);
    ASSERT_FALSE(b.units.empty()) << b.what;
    const int flippedPart = b.soup.solid[b.units[0][0]];
    double flippedArea = 0., coverArea = 0.;
    for (const auto& unit : b.units)
        for (size_t t : unit)
            flippedArea += TriangleArea(b.soup, t);
    ASSERT_EQ(b.wholeAlternatives.size(), 1u) << b.what;
    for (size_t t : b.wholeAlternatives[0]) {
        EXPECT_NE(b.soup.solid[t], flippedPart) << b.what;
        coverArea += TriangleArea(b.soup, t);
    }
    EXPECT_NEAR(coverArea, flippedArea, 1e-9 * flippedArea) << b.what;
    EXPECT_EQ(WrongFor(c), std::string()) << b.what;
}

// The same for one cell flipped (seed 164627): box 4's side is one cell, flipped, and a plate's wall
// lying on it is cut in two cells covering it exactly. Turning those two closes the same surface.
TEST(ComposedBodies, GeneratorTakesAnotherFacesCellsCoveringAFlippedCellAsRight)
{
    const Composition c = RandomComposition(164627u);
    const Body b = Build(c);
    ASSERT_EQ(b.units.size(), 1u) << b.what;
    const auto& alts = b.alternatives[0];
    ASSERT_TRUE(std::any_of(alts.begin(), alts.end(), [](const std::vector<size_t>& alt) { return alt.size() == 4u; }))
        << b.what;
    EXPECT_EQ(WrongFor(c), std::string()) << b.what;
}

// Box 0 turned inside out under a plate whose bottom has exactly box 0's top outline, both cut into
// the same cells by the common grid and triangulated otherwise (seed 22436). Swapping the two
// triangulations closes the same shells: the mesh cannot tell box 0's top cells from the plate's
// bottom ones, so the plate's cells lying on them are as right to name as box 0's, but not both
// triangulations of one cell, and never a face of box 2 below, which closes outward.
TEST(ComposedBodies, GeneratorTakesACellLyingOnAPartInsideOutAsRight)
{
    const Composition c = RandomComposition(22436u);
    const Body b = Build(c);
    ASSERT_FALSE(b.valid) << b.what;
    ASSERT_FALSE(b.lyingOnInsideOut.empty()) << b.what;
    Verdict v = Judge(b.soup, b.flipped, c.at);
    const auto runs = [&](const std::vector<size_t>& tris) {
        std::set<std::array<uint32_t, 3>> r;
        for (size_t t : tris)
            r.insert(RunTriangle(v, uint32_t(t)));
        return r;
    };
    const std::pair<std::vector<size_t>, std::vector<size_t>>* otherwise = nullptr;
    for (const auto& pair : b.lyingOnInsideOut) {
        EXPECT_TRUE(b.insideOut[pair.first[0]]) << b.what;
        EXPECT_EQ(b.soup.solid[pair.second[0]], 3) << b.what;
        if (runs(pair.first) != runs(pair.second))
            otherwise = &pair;
    }
    ASSERT_NE(otherwise, nullptr) << b.what;
    // A triangle of one triangulation that the other has not.
    const auto only = [&](const std::vector<size_t>& of, const std::vector<size_t>& notIn) {
        const std::set<std::array<uint32_t, 3>> other = runs(notIn);
        for (size_t t : of)
            if (!other.count(RunTriangle(v, uint32_t(t))))
                return t;
        return of[0];
    };
    const size_t own = only(otherwise->first, otherwise->second), lying = only(otherwise->second, otherwise->first);
    ASSERT_EQ(b.soup.solid[96], 2) << b.what;
    const struct {
        std::vector<size_t> named;
        bool right;
    } cases[] = {
        {{own}, true},
        {{lying}, true},
        {{own, lying}, false},
        {{lying, 96u}, false},
    };
    for (const auto& k : cases) {
        v.named.assign(k.named.begin(), k.named.end());
        EXPECT_EQ(WrongWith(v, b).empty(), k.right) << b.what << ": " << WrongWith(v, b);
    }
}

} // namespace

// A face flipped whole over another part's face and on past it, cut alike where the two lie on each
// other: each cell there is one stack listed twice with the other part's, or a layer on the other
// part's cell turned like it, and the rest are sheets of their own, falling into several groups of
// like layers. Turned together (one copy of each stack listed twice, the sheets) they close the
// surface, and the face (or the cells lying on it) is named.
TEST(ComposedBodies, FaceFlippedOverAnotherPartsFaceAndPastIt)
{
    for (uint32_t seed : {37391u, 62326u, 35270u, 96956u, 84573u})
        EXPECT_EQ(WrongFor(RandomComposition(seed)), std::string()) << "seed " << seed;
}
