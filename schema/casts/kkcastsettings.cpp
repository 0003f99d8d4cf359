// The conversion functions of the game, gameplay, garage, global and input settings, the multi-race
// rules and the translation segments.
#include <cstdint>

#include "kbag/kksystem.h"
#include "kschema/kkschema.h"

// "show ingame chat" now means the opposite: it is inverted. Names and HUD are shown.
void kkSettings14to15(const void* from, void* to)
{
    const auto* old = static_cast<const kkSettings14*>(from);
    auto* settings = static_cast<kkSettings15*>(to);
    settings->showIngameChat = static_cast<int8_t>(1 - old->showIngameChat);
    settings->showPlayerNames = 1;
    settings->showHud = 1;
}

void kkSettings28to29(const void* from, void* to)
{
    (void)from;
    static_cast<kkSettings29*>(to)->qualityOrResolution = 0;
}

void kkGameplaySettings14to15(const void* from, void* to)
{
    (void)from;
    for (float& multiplier : static_cast<kkGameplaySettings15*>(to)->rewardForClassMultiplierABCD)
        multiplier = 1.0f;
}

// The score multiplier settings moved into a record of their own.
void kkGameplaySettings25to26(const void* from, void* to)
{
    const auto* old = static_cast<const kkGameplaySettings25*>(from);
    auto* settings = static_cast<kkGameplaySettings26*>(to);
    kkGameplayScoreMultiplier* m = kkBlockElement<kkGameplayScoreMultiplier>(&settings->scoreMultiplier, 0);
    if (!m)
        return;
    m->multiplierIncreaseForWreck = old->multiplierIncreaseForWreck;
    m->multiplierIncreaseForWreckAssist = old->multiplierIncreaseForWreckAssist;
    m->multiplierIncreaseForMajorHit = old->multiplierIncreaseForMajorHit;
    m->multiplierIncreaseForMinorHit = old->multiplierIncreaseForMinorHit;
    m->multiplierLastingTimeInSeconds = old->multiplierLastingTimeInSeconds;
    m->multiplierDecreaseRatePerSecond = old->multiplierDecreaseRatePerSecond;
    m->multiplierMaxLimit = old->multiplierMaxLimit;
}

// The camera rotation was stored in degrees; the new attributes store radians (shown as degrees
// through their multiplier). The factor is pi/180 in single precision, multiplied in single precision.
void kkGarageSettings3to4(const void* from, void* to)
{
    const auto* old = static_cast<const kkGarageSettings3*>(from);
    auto* settings = static_cast<kkGarageSettings4*>(to);
    constexpr float kRadiansPerDegree = 0.017453292f;
    settings->cameraRotationX = old->cameraRotation.x * kRadiansPerDegree;
    settings->cameraRotationY = old->cameraRotation.y * kRadiansPerDegree;
}

// The stored language is not trusted: it starts unset.
void kkGlobalSettings7to8(const void* from, void* to)
{
    (void)from;
    static_cast<kkGlobalSettings8*>(to)->language = 0;  // "Invalid / Not Set"
}

// Version 1 of the text enumerator inserted a value at 2: the texts from 2 on move up one.
// The value was carried over as stored, so the largest number stays (it names no text either way).
void kkInputControllerMapping0to1(const void* from, void* to)
{
    (void)from;
    int32_t& text = static_cast<kkInputControllerMapping*>(to)->text;
    if (text >= 2 && text < INT32_MAX)
        ++text;
}

// The rule's numbers narrowed to their low bits.
void kkMultiRaceResultRule0to1(const void* from, void* to)
{
    const auto* old = static_cast<const kkMultiRaceResultRule0*>(from);
    auto* rule = static_cast<kkMultiRaceResultRule*>(to);
    rule->pointReward = old->pointReward;
    rule->advanceToRound = static_cast<int8_t>(static_cast<uint8_t>(old->toRound & 0xff));
    rule->nextRoundStartPos = static_cast<int8_t>(static_cast<uint8_t>(old->nextHeatStartPos & 0xff));
    rule->finalStanding = static_cast<int16_t>(static_cast<uint16_t>(old->toFinalStanding & 0xffff));
}

void kkMultiRaceRound0to1(const void* from, void* to)
{
    const auto* old = static_cast<const kkMultiRaceRound0*>(from);
    auto* round = static_cast<kkMultiRaceRound1*>(to);
    kkStringCopy(&round->roundName, &old->roundName);
    round->numLaps = static_cast<int8_t>(static_cast<uint8_t>(old->numLaps & 0xff));
    round->flags = 0;
    kkBlockCopy(&round->roundResultRules, &old->roundResultRules);
}

// The text and the text after a parameter became a list of texts.
void kkTranslationSegment0to1(const void* from, void* to)
{
    const auto* old = static_cast<const kkTranslationSegment0*>(from);
    auto* segment = static_cast<kkTranslationSegment1*>(to);
    if (kkStringBox* text = kkBlockAppend<kkStringBox>(&segment->texts, 1))
        kkStringCopy(&text->value, &old->text);
    if (!kkStringIsEmpty(&old->textAfter))
        if (kkStringBox* after = kkBlockAppend<kkStringBox>(&segment->texts, 1))
            kkStringCopy(&after->value, &old->textAfter);
}
