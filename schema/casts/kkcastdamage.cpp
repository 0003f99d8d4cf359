// The conversion functions of the damage, deformation, dynamic-type and collision-matrix records.
#include "casts/kkcastsupport.h"
#include "kbag/kksystem.h"
#include "kschema/kkschema.h"

// Each car class splits into a light and a heavy car, both starting with the old values.
void kkColMxElement0to1(const void* from, void* to)
{
    const auto* old = static_cast<const kkColMxElement0*>(from);
    auto* e = static_cast<kkColMxElement1*>(to);
    e->playerCarSlowLight = e->playerCarSlowHeavy = old->playerCarSlow;
    e->playerCarFastLight = e->playerCarFastHeavy = old->playerCarFast;
    e->playerCarBoostLight = e->playerCarBoostHeavy = old->playerCarBoost;
    e->aiCarLight = e->aiCarHeavy = old->aiCar;
    e->aiCarBoostLight = e->aiCarBoostHeavy = old->aiCarBoost;
}

// The speed classes move down one step: fast becomes the default, boost becomes fast; slow goes.
void kkColMxElement1to2(const void* from, void* to)
{
    const auto* old = static_cast<const kkColMxElement1*>(from);
    auto* e = static_cast<kkColMxElement*>(to);
    e->playerCarDefaultLight = old->playerCarFastLight;
    e->playerCarFastLight = old->playerCarBoostLight;
    e->aiCarDefaultLight = old->aiCarLight;
    e->aiCarFastLight = old->aiCarBoostLight;
    e->playerCarDefaultHeavy = old->playerCarFastHeavy;
    e->playerCarFastHeavy = old->playerCarBoostHeavy;
    e->aiCarDefaultHeavy = old->aiCarHeavy;
    e->aiCarFastHeavy = old->aiCarBoostHeavy;
}

// Each matrix splits into one for light and one for heavy cars, both copies of the old one.
void kkCollisionMatrix1to2(const void* from, void* to)
{
    const auto* old = static_cast<const kkCollisionMatrix1*>(from);
    auto* m = static_cast<kkCollisionMatrix2*>(to);
    kkBlockCopy(&m->aiBoostLigth, &old->aiBoost);
    kkBlockCopy(&m->aiFastLigth, &old->aiFast);
    kkBlockCopy(&m->playerBoostLigth, &old->playerBoost);
    kkBlockCopy(&m->playerFastLigth, &old->playerFast);
    kkBlockCopy(&m->playerSlowLigth, &old->playerSlow);
    kkBlockCopy(&m->aiBoostHeavy, &old->aiBoost);
    kkBlockCopy(&m->aiFastHeavy, &old->aiFast);
    kkBlockCopy(&m->playerBoostHeavy, &old->playerBoost);
    kkBlockCopy(&m->playerFastHeavy, &old->playerFast);
    kkBlockCopy(&m->playerSlowHeavy, &old->playerSlow);
}

// As for the elements: fast becomes the default, boost becomes fast, slow goes; one speed threshold
// (the old boost one) remains.
void kkCollisionMatrix2to3(const void* from, void* to)
{
    const auto* old = static_cast<const kkCollisionMatrix2*>(from);
    auto* m = static_cast<kkCollisionMatrix3*>(to);
    kkBlockCopy(&m->playerDefaultHeavy, &old->playerFastHeavy);
    kkBlockCopy(&m->playerFastHeavy, &old->playerBoostHeavy);
    kkBlockCopy(&m->playerDefaultLight, &old->playerFastLigth);
    kkBlockCopy(&m->playerFastLight, &old->playerBoostLigth);
    kkBlockCopy(&m->aiDefaultHeavy, &old->aiFastHeavy);
    kkBlockCopy(&m->aiFastHeavy, &old->aiBoostHeavy);
    kkBlockCopy(&m->aiDefaultLight, &old->aiFastLigth);
    kkBlockCopy(&m->aiFastLight, &old->aiBoostLigth);
    m->carTypeSpeedThresholdKmH = old->playerCarTypeSpeedThresholdFastBoostKmH.y;
    m->carTypeWeightThreshold = old->playerCarTypeWeightThreshold;
}

// One damage curve became one per sector state, each starting as the old curve.
void kkDamageSettings6to7(const void* from, void* to)
{
    const auto* old = static_cast<const kkDamageSettings6*>(from);
    auto* settings = static_cast<kkDamageSettings7*>(to);
    kkCastCopyBlock(&settings->momentumToHPDamageSector100, old->momentumToHitPointDamage);
    kkCastCopyBlock(&settings->momentumToHPDamageSector50, old->momentumToHitPointDamage);
    kkCastCopyBlock(&settings->momentumToHPDamageSector0, old->momentumToHitPointDamage);
}

void kkDeformScales5to6(const void* from, void* to)
{
    const auto* old = static_cast<const kkDeformScales5*>(from);
    auto* scales = static_cast<kkDeformScales6*>(to);
    scales->hittersDamageDeform = old->hittersDamage;
    scales->hittersDamageGameplay = old->hittersDamage;
}

// Version 0 had no default colour, so what it stored is not a chosen colour: the new default replaces it.
void kkDynamicType0to1(const void* from, void* to)
{
    (void)from;
    kkColor& color = static_cast<kkDynamicType1*>(to)->collisionColor;
    color.a = 255;
    color.r = 128;
    color.g = 128;
    color.b = 128;
}

void kkDynamicType5to6(const void* from, void* to)
{
    const auto* old = static_cast<const kkDynamicType5*>(from);
    static_cast<kkDynamicType*>(to)->wakeupVelocityAgainstCar = old->wakeupVelocity;
}
