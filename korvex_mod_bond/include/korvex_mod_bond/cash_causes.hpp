// The causes the bond package moves an account's cash by, as cash_flows.csv names them: bonds
// bought and sold, coupons and principal paid, repo cash borrowed, repaid, lent and returned, and
// repo commissions. A run's journals know them once the package has started.
#pragma once

#include "korvex/environment.hpp"

namespace korvex_mod_bond {

struct BondCashCauses {
    korvex::CashCause bond_bought, bond_sold, coupon, principal;
    korvex::CashCause repo_borrowed, repo_repaid, repo_lent, repo_returned, repo_commission;

    // The run's: added to its causes on first use, with the causes of bond and repo fills.
    static const BondCashCauses& of(korvex::Environment& env);
};

}  // namespace korvex_mod_bond
