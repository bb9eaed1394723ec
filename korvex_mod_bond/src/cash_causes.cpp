#include "korvex_mod_bond/cash_causes.hpp"

#include <memory>

namespace korvex_mod_bond {

namespace {
constexpr std::string_view EXTENSION_KEY = "korvex_mod_bond.cash_causes";
}  // namespace

const BondCashCauses& BondCashCauses::of(korvex::Environment& env) {
    if (auto known = env.extension(EXTENSION_KEY))
        return *static_cast<BondCashCauses*>(known.get());
    korvex::CashCauses& causes = env.cash_causes();
    auto made = std::make_shared<BondCashCauses>(BondCashCauses{
        .bond_bought = causes.add("bond bought"),
        .bond_sold = causes.add("bond sold"),
        .coupon = causes.add("coupon"),
        .principal = causes.add("principal"),
        .repo_borrowed = causes.add("repo borrowed"),
        .repo_repaid = causes.add("repo repaid"),
        .repo_lent = causes.add("repo lent"),
        .repo_returned = causes.add("repo returned"),
        .repo_commission = causes.add("repo commission", true),
    });
    env.set_trade_cash_causes(korvex::INSTRUMENT_TYPE::BOND,
                              {.buy = made->bond_bought, .sell = made->bond_sold});
    env.set_trade_cash_causes(korvex::INSTRUMENT_TYPE::REPO, {.financing = made->repo_borrowed,
                                                              .margin = made->repo_lent,
                                                              .commission = made->repo_commission});
    env.set_extension(std::string(EXTENSION_KEY), made);
    return *made;
}

}  // namespace korvex_mod_bond
